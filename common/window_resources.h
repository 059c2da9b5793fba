// The launcher window's resource numbers and fixed texts: its dialog, its controls, its string table
// and its caption. The Windows build's resource script (ui/win32/launcher.rc) reads this file as well
// as C++, so it holds plain defines only. The texts keep to ASCII: there a resource script and C++
// read a string the same way.
#pragma once

#define IDD_LAUNCHER 102
#define IDS_SOCKETS_FAILED 103

#define IDC_PLAY_ZENITH 5
#define IDC_PLAY_SOLSTICE 7
#define IDC_OVERALL_BAR 1000
#define IDC_FILE_BAR 1001
#define IDC_STATUS_LINE 1002
#define IDC_DETAIL_LINE 1003
// Not a control of the dialog template; its number only keeps clear of theirs.
#define IDC_TRANSFER_LINE 1004
#define IDC_WINDOWED 1005
#define IDC_DOUBLE_SIZE 1006
#define IDC_BORDERLESS 1007
#define IDC_ENGLISH 1021
#define IDC_SPANISH 1022
#define IDC_OPTIONS_GROUP 1025
#define IDC_LANGUAGE_GROUP 1026
#define IDC_REFRESH 1027
#define IDC_FIX_DLL 1028

// Caption of the window and its message boxes, and title of the connection log's header.
#define LAUNCHER_CAPTION "ravenmoor Launcher"

// The string table: the start-up's sockets message, and the tooltips, each under its control's number.
#define TEXT_SOCKETS_FAILED "Windows sockets initialization failed."
#define TIP_WINDOWED "Run the Game in a window"
#define TIP_DOUBLE_SIZE "Doubles the size of the window"
#define TIP_REFRESH "Revalidate and update all outdated files"
#define TIP_FIX_DLL "Fix the missing .dll files error"
