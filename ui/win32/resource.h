// Numbers of the launcher's resources. The resource compiler reads this file as well as C++, so it
// holds plain defines only; win32_frontend.cpp checks them against the ids the window's behaviour
// uses.
#pragma once

#define IDD_LAUNCHER 102
#define IDS_SOCKETS_FAILED 103

#define IDC_PLAY_ZENITH 5
#define IDC_PLAY_SOLSTICE 7
#define IDC_OVERALL_BAR 1000
#define IDC_FILE_BAR 1001
#define IDC_STATUS_LINE 1002
#define IDC_DETAIL_LINE 1003
#define IDC_WINDOWED 1005
#define IDC_DOUBLE_SIZE 1006
#define IDC_BORDERLESS 1007
#define IDC_ENGLISH 1021
#define IDC_SPANISH 1022
#define IDC_OPTIONS_GROUP 1025
#define IDC_LANGUAGE_GROUP 1026
#define IDC_REFRESH 1027
#define IDC_FIX_DLL 1028
