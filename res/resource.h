// Resource ids shared by installer.rc and the installer's code. Plain
// #defines only: windres reads this file through its C preprocessor.
#pragma once

// Dialog template and its controls. The Close button is IDCANCEL (2), so the
// close box and Esc reach the dialog as the same command.
#define IDD_INSTALLER 100
#define IDC_PROGRESS 101
#define IDC_INSTALL 102
#define IDC_INFO 1000

// Icon group; its single image is icon 1.
#define IDI_APP 100

// String table: every text the installer shows.
#define IDS_TITLE 201
#define IDS_CONFIRM_ABORT 202
#define IDS_CANCELLING 203
#define IDS_WRITE_FAILED 204
#define IDS_CORRUPT 205
#define IDS_FOLDER_NOT_WRITABLE 206
#define IDS_NO_CONTENT 207
#define IDS_WRONG_LOCATION 208
#define IDS_NO_CONFIG 209
#define IDS_ALREADY_CURRENT 210
#define IDS_NEED_BASE_VERSION 211
#define IDS_BAD_CONFIG 212
#define IDS_SUCCESS 213

// Sent by the install worker to the dialog (wParam 0, lParam 0) once the
// install has ended in any way.
#define WM_INSTALL_DONE (WM_USER + 2000)
