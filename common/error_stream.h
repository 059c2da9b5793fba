#pragma once
// Text for the standard error stream, written by a thread of its own. A terminal takes text only as
// fast as the program showing it reads it, and on a busy machine that program may wait for its turn
// many times over a few kilobytes: a run hands its text over and goes on.
#include <functional>
#include <string>

// Queues text; it is written in the order queued, after what was queued before.
void queue_error_text(std::string text);
// Returns once everything queued so far has been written. The program's end waits for this too.
void flush_error_text();
// While a taker is set, text goes to it instead of the error stream, in the order queued, text that
// waited to be written included: a window drawn in place on the terminal that shows the error
// stream puts it into its drawing, where a write of its own would land in the middle of it. The
// taker is called with a lock held: it only keeps the text. An empty taker gives the error stream
// back; once that call has returned, the old taker is called no more.
void take_error_text(std::function<void(std::string)> taker);
