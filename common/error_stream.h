#pragma once
// Text for the standard error stream, written by a thread of its own. A terminal takes text only as
// fast as the program showing it reads it, and on a busy machine that program may wait for its turn
// many times over a few kilobytes: a run hands its text over and goes on.
#include <string>

// Queues text; it is written in the order queued, after what was queued before.
void queue_error_text(std::string text);
// Returns once everything queued so far has been written. The program's end waits for this too.
void flush_error_text();
