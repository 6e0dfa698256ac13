// Control ids of the Wine test dialog, shared by the dialog and the test that drives it.
#pragma once

#define IDD_TESTDLG 100
#define IDC_FILE 1001
#define IDC_BROWSE 1002
#define IDC_LOAD 1003
#define IDC_STOP 1004
#define IDC_PORT 1005
#define IDC_PROGRESS 1006
#define IDC_STATUS 1007
#define IDC_ALERT 1008
#define IDC_THREADALERT 1009
#define IDC_PORTLABEL 1010

// How the dialog ends, as its process exit code.
#define TESTDLG_EXIT_CANCEL 2
#define TESTDLG_EXIT_STOP 3
