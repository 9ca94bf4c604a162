// Resource and control ids of the update utility. Shared by the resource
// script and the dialog procedures; the numbers are part of the program's
// face (tools and tests find the controls by them).
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KRM4420_MCU_UPDATE_UTILITY_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_FILE_NAME 1000
#define IDC_BROWSE 1001
#define IDC_IMAGE_ID 1002
#define IDC_DLL_VERSION 1003
#define IDC_ERASE_BAR 1004
#define IDC_UPDATE_BAR 1005
#define IDC_CHECK_BAR 1006
#define IDC_ERASE_PERCENT 1007
#define IDC_UPDATE_PERCENT 1008
#define IDC_CHECK_PERCENT 1009
#define IDC_UPDATE 1010
#define IDC_CHECK_OPTION 1011

// System-menu command of the About item; Windows keeps the low four bits of
// system commands for itself, so 0x0010 to 0x001F all mean About.
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
