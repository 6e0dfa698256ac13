// Resource and control ids of the program.
#pragma once

#define IDD_MAIN 102
#define IDI_MAIN 128

#define IDC_LOAD 1000
#define IDC_STATUS_TEXT 1001
#define IDC_PERCENT_TEXT 1002
#define IDC_CHOOSE_FILE 1003
#define IDC_PROGRESS 1004
#define IDC_FILE_EDIT 1005
#define IDC_PORT_LABEL 1006
#define IDC_PORT_COMBO 1009
#define IDC_STOP_EXIT 1010
