// The line window's control numbers: the window's own code and the tests that read and press
// its controls from outside share them.
#pragma once

#define IDC_LW_IMAGE_CHOOSE 100
#define IDC_LW_IMAGE_PATH 101
#define IDC_LW_IMAGE_FACTS 102
#define IDC_LW_BOX_AFTER_BOX 110
#define IDC_LW_COUNT_MODE 111
#define IDC_LW_COUNT 112
#define IDC_LW_RETRIES 113
#define IDC_LW_RESET_CMD 114
#define IDC_LW_RESET_TIMEOUT 115
#define IDC_LW_EXPECT_BOOT 116
#define IDC_LW_LOG_PATH 117
#define IDC_LW_LOG_CHOOSE 118
#define IDC_LW_START 120
#define IDC_LW_STOP 121
#define IDC_LW_ABORT 122
#define IDC_LW_SEEN 123
#define IDC_LW_STATE 130
#define IDC_LW_TOTALS 131
#define IDC_LW_REASONS 132
#define IDC_LW_LAST_BOXES 133
#define IDC_LW_PORTS_LABEL 134
// A tick box per port found, in the order found; a tile per port of the line, in its order.
#define IDC_LW_PORT_FIRST 1000
#define IDC_LW_TILE_FIRST 2000

#define LINEWIN_CAPTION "NorqLine"
