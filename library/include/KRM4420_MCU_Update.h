/*
 * KRM4420_MCU_Update - firmware update library for the KRM4420 board.
 *
 * The library drives the board's serial loader: it owns one serial port and
 * one receiver thread, speaks the framed loader protocol (CRC-8/0x5A), holds
 * one firmware image in memory and programs and verifies it block by block.
 * These fourteen functions are its whole public face.
 *
 * Threads
 *   Call every function from one thread (a GUI thread, or a program's main
 *   thread). The library runs one receiver thread of its own between
 *   MCU_Update_Connect and MCU_Update_Disconnect; it never calls back into
 *   the caller. No two of these functions may run at the same time.
 *
 * Ownership
 *   Only integers, pointers to integers and caller-owned buffers with an
 *   explicit capacity cross this boundary. The library never keeps a pointer
 *   that the caller passed, and the caller never frees anything that the
 *   library owns. The firmware image lives from a successful load to the
 *   next successful load or to MCU_Update_Disconnect.
 *
 * Result codes
 *   1 means success. The codes of each function are listed beside it and
 *   named in the enums below (MCU_UPDATE_...). No exception ever leaves a
 *   function of this library.
 *
 * Port
 *   The device is reached on COM6 (on Linux /dev/ttyS5) at 115200 baud, 8N1,
 *   DTR and RTS off. The environment variable KRM4420_MCU_PORT, when set and
 *   not empty, names the port to open instead: a device path on Linux
 *   (/dev/ttyUSB0), a port name on Windows (COM7). The port is opened
 *   exclusively; a second opener fails. On Linux the serial driver is asked
 *   for its low-latency mode while the port is open, where it has one.
 *   Flow control: the loader speaks raw 8N1 with no flow control. On POSIX
 *   the port is set up so (raw mode, RTS/CTS and Xon/Xoff off). On Windows
 *   only the baud rate, 8N1, DTR and RTS are set; the driver's other
 *   settings, its CTS/DSR handshake and Xon/Xoff among them, are left as the
 *   driver has them: a port whose driver is set to flow control must be set
 *   back to none (the device manager's port settings) before it can reach
 *   the loader.
 *
 * Environment
 *   The variables are read from the process's environment as it is at the
 *   call, on Windows through GetEnvironmentVariableW: a host program may set
 *   them with SetEnvironmentVariableW after it started. File names are
 *   UTF-16 there, UTF-8 on Linux.
 *
 * Unlock key
 *   The 6-byte key sent by the unlock command and the 16-byte finish
 *   pattern sent by the finish command are read as each is sent. The key
 *   comes from, first found:
 *     1. the file that KRM4420_UNLOCK_KEY_FILE names;
 *     2. KRM4420_UNLOCK_KEY (exactly 12 hex digits; any other value is
 *        ignored);
 *     3. the key the library was built with. The default build's is the
 *        simulated device's, which no real board accepts.
 *   The pattern comes from the file that KRM4420_FINISH_PATTERN_FILE names,
 *   else from the build. A key file holds 12 hex digits, a pattern file 32;
 *   white space (a trailing newline, CRLF, digits in groups) is allowed. A
 *   file that is named but missing, malformed, or that others than its
 *   owner may change (POSIX: group- or world-writable, or owned by another
 *   user than the caller or root; Windows: Everyone, Authenticated Users,
 *   Users, Guests, INTERACTIVE or ANONYMOUS LOGON may write it, or it has no
 *   access list) is never replaced by another source: MCU_Update_Connect
 *   looks at the files first and returns -1 without opening the port; a file
 *   refused later stops the command before it is sent (the call that sends
 *   it fails: -23, -1). Neither the key nor the pattern is ever printed or
 *   logged.
 */
#ifndef KRM4420_MCU_UPDATE_H
#define KRM4420_MCU_UPDATE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KRM4420_MCU_UPDATE_BUILDING)
#define KRM4420_API __declspec(dllexport)
#else
#define KRM4420_API __declspec(dllimport)
#endif
#define KRM4420_CALL __cdecl
#else
#define KRM4420_API __attribute__((visibility("default")))
#define KRM4420_CALL
#endif

/* The 16-bit (UTF-16) character of MCU_Update_LoadBinFile_W. */
#if defined(_WIN32)
typedef wchar_t KRM4420_WCHAR;
#elif defined(__cplusplus)
typedef char16_t KRM4420_WCHAR;
#else
typedef uint16_t KRM4420_WCHAR;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result codes by name, one set per function. The functions return them
 * as int32_t, as they always have; the names change nothing on the wire or
 * in the binary interface. */
enum MCU_Update_ConnectResult {
    MCU_UPDATE_CONNECTED = 1,
    MCU_UPDATE_CONNECT_PORT_FAILED = -1,
    MCU_UPDATE_CONNECT_THREAD_FAILED = -5
};
enum MCU_Update_LoadResult {
    MCU_UPDATE_LOADED = 1,
    MCU_UPDATE_LOAD_OPEN_FAILED = 0,
    MCU_UPDATE_LOAD_EMPTY = -1,
    MCU_UPDATE_LOAD_REWIND_FAILED = -2,
    MCU_UPDATE_LOAD_TOO_LARGE = -3,
    MCU_UPDATE_LOAD_NO_MEMORY = -4
};
enum MCU_Update_EnterResult {
    MCU_UPDATE_ENTERED_AND_ERASED = 1,
    MCU_UPDATE_ENTER_MODE_QUERY_FAILED = -1,
    MCU_UPDATE_ENTER_SWITCH_FAILED = -21,
    MCU_UPDATE_ENTER_ERASE_FAILED = -22,
    MCU_UPDATE_ENTER_UNLOCK_FAILED = -23,
    MCU_UPDATE_ENTER_NOT_UPDATE_MODE = -24
};
/* MCU_Update_Start and MCU_Update_Check_Start. */
enum MCU_Update_StartResult { MCU_UPDATE_STARTED = 1, MCU_UPDATE_START_NO_APPLICATION = -1 };
enum MCU_Update_DoUpdateResult {
    MCU_UPDATE_BLOCK_WRITTEN = 1,
    MCU_UPDATE_WRITE_NO_IMAGE = -21,
    MCU_UPDATE_WRITE_NOTHING_LEFT = -22,
    MCU_UPDATE_WRITE_FAILED = -23
};
/* MCU_Update_IsUpdateFinish and MCU_Update_IsCheckFinish. */
enum MCU_Update_ProgressResult { MCU_UPDATE_PASS_FINISHED = 1, MCU_UPDATE_PASS_RUNNING = 0 };
enum MCU_Update_DoCheckResult {
    MCU_UPDATE_BLOCK_EQUAL = 1,
    MCU_UPDATE_CHECK_NO_IMAGE = -21,
    MCU_UPDATE_CHECK_NOTHING_LEFT = -22,
    MCU_UPDATE_CHECK_DIFFERS = -23,
    MCU_UPDATE_CHECK_IMAGE_GONE = -24,
    MCU_UPDATE_CHECK_READ_FAILED = -25
};
enum MCU_Update_FinishResult {
    MCU_UPDATE_FINISHED = 1,
    MCU_UPDATE_FINISH_COMMAND_FAILED = -1,
    MCU_UPDATE_FINISH_STATUS_FAILED = -2,
    MCU_UPDATE_FINISH_ID_BLOCK_FAILED = -3
};
enum MCU_Update_RebootResult { MCU_UPDATE_REBOOTED = 1, MCU_UPDATE_REBOOT_FAILED = 0 };

/* Writes 1 to *major and 0 to *minor. If either pointer is null, writes
 * nothing at all. */
KRM4420_API void KRM4420_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor);

/* Opens and configures the port, purges it, starts the receiver thread and
 * waits up to 5000 ms for it to come up. Connecting again while connected
 * reopens the port and replaces the receiver: the old receiver is stopped
 * and the old port closed first, before the port is opened again (rather
 * than after, once the new port is set up). On POSIX a closed descriptor's
 * number is reused at once, and a receiver still reading it would read
 * whatever the number names next. So a connect that fails leaves no
 * receiver running.
 * The port's line settings as they were before the connect are put back
 * when it is closed. The program's own controlling terminal is refused.
 *    1  connected, receiver started
 *   -1  the port could not be opened or configured (missing, busy, not a
 *       serial line; busy includes a port that another program already
 *       holds open, such as a terminal program, which would take the
 *       device's answers: on Linux it is refused before anything is sent),
 *       or a key or pattern file was refused (see "Unlock key" above; then
 *       no port was opened)
 *   -5  the receiver thread could not be created */
KRM4420_API int32_t KRM4420_CALL MCU_Update_Connect(void);

/* Stops the receiver thread, closes the port and frees the firmware image.
 * Safe to call without a connect and to call twice. A program that ends
 * while still connected has its receiver stopped and its port closed at
 * exit, by a handler the library registers with atexit on the first call
 * into it. MCU_Update_Connect and MCU_Update_Disconnect stay safe to call
 * from the program's own atexit handlers, also from those registered
 * before that first call (which run after the library's): a connect made
 * there is left connected as the process ends. */
KRM4420_API void KRM4420_CALL MCU_Update_Disconnect(void);

/* Reads the whole file into the library's image buffer and, when the image
 * is longer than 65512 bytes, copies its ID string (the 8 bytes at offset
 * 0xFFE0, NULs included) into id, at most capacity-1 of them, followed by a
 * NUL. id is not written in any other case, nor when it is null or capacity
 * is 0. A read error while the file is read through prints "Read error: ..."
 * on stderr and keeps the bytes read before it.
 *    1  loaded
 *    0  the file could not be opened (also: null path)
 *   -1  the file holds no bytes, or the first read failed
 *   -2  the file could not be rewound (a pipe, for instance)
 *   -3  the file holds 0xFFFFFFFF bytes (4 GiB - 1) or more: the 32-bit image
 *       size and the buffer's one spare byte cannot hold it
 *   -4  no memory for the image
 * On every result but 1 the previously loaded image stays loaded. */
KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile(const char* path, char* id, uint32_t capacity);

/* As MCU_Update_LoadBinFile, with a UTF-16 path and a UTF-16 ID buffer whose
 * capacity counts 16-bit characters; each ID byte becomes one character of
 * the same value (0-255). A path that is not valid UTF-16 (an unpaired
 * surrogate) cannot be opened on Linux: 0. */
KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile_W(const KRM4420_WCHAR* path, KRM4420_WCHAR* id,
                                                          uint32_t capacity);

/* Switches the device into update mode if it is not (then waits 5000 ms),
 * reads its information texts, unlocks it and erases its flash (which may
 * take up to 20 s), then waits 200 ms.
 *    1  in update mode, unlocked, erased
 *   -1  the first mode query failed
 *  -21  entering update mode failed, or the mode query after it failed
 *  -24  the device's mode is not 1 (update mode)
 *  -23  unlock refused or unanswered
 *  -22  erase refused or unanswered */
KRM4420_API int32_t KRM4420_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void);

/* Sets up the programming pass at image offset 0x10000, device address
 * 0x08010000.
 *    1  set up
 *   -1  the image has nothing beyond its 0x10000-byte loader area */
KRM4420_API int32_t KRM4420_CALL MCU_Update_Start(void);

/* Writes the next 1024-byte block of the application area. The last block
 * of an image whose application area is not a whole number of blocks is
 * padded with 0xFF (erased flash) up to 1024 bytes; nothing past the image
 * end is read.
 *    1  block written, cursor advanced
 *  -21  no image loaded, or the image loaded since MCU_Update_Start is too
 *       short for this block (call MCU_Update_Start again after a load)
 *  -22  nothing remaining (pass finished or never started)
 *  -23  the device refused the write or did not answer; the cursor stays,
 *       so the next call sends the same block again */
KRM4420_API int32_t KRM4420_CALL MCU_Update_DoUpdate(void);

/* Progress of the programming pass. *percent must be writable.
 *    1  finished (or never started): *percent = 100
 *    0  blocks remain: *percent = done / total * 100, truncated */
KRM4420_API int32_t KRM4420_CALL MCU_Update_IsUpdateFinish(int32_t* percent);

/* Sets up the verify pass; leaves the programming pass alone.
 *    1  set up
 *   -1  the image has nothing beyond its loader area */
KRM4420_API int32_t KRM4420_CALL MCU_Update_Check_Start(void);

/* Reads the next block back from the device and compares it with the image
 * (only the bytes up to the image end). Only a read answer that echoes the
 * address asked for is taken. (A mended fault: any answer used to be taken,
 * whatever address it echoed, so that one duplicated answer on the line
 * shifted every later block by one and compared another block's bytes.) An
 * answer for another address is ignored and the read goes on waiting; with
 * no right one within the time-out the call returns -25.
 *    1  equal, cursor advanced
 *  -21  no image loaded
 *  -22  nothing remaining
 *  -25  the read failed or was not answered (an answer for another address
 *       counts as none), or the answer carried fewer data bytes than the
 *       block (a short answer reads nothing back)
 *  -24  the image was gone when the read came back, or the image loaded
 *       since MCU_Update_Check_Start is too short for this block
 *  -23  the block differs from the image
 * On every result but 1 the cursor stays on the same block. */
KRM4420_API int32_t KRM4420_CALL MCU_Update_DoCheck(void);

/* Progress of the verify pass, as MCU_Update_IsUpdateFinish. */
KRM4420_API int32_t KRM4420_CALL MCU_Update_IsCheckFinish(int32_t* percent);

/* Writes the image's 16-byte ID block (offset 0xFFE0) to 0x0800FFE0, sends
 * the finish command and asks for the finish status.
 *    1  done, whatever status byte the device reported: the byte is not
 *       judged here, although a device that reports anything but 1 has not
 *       finished and will not start the application
 *   -3  no image loaded, the image is too short to hold the ID block
 *       (under 0xFFF0 bytes: nothing is sent), or the ID block write failed
 *   -1  the finish command failed
 *   -2  the finish status query failed */
KRM4420_API int32_t KRM4420_CALL MCU_Update_Finish(void);

/* Restarts the device.
 *    1  the device acknowledged
 *    0  any failure */
KRM4420_API int32_t KRM4420_CALL MCU_Update_Reboot(void);

#ifdef __cplusplus
}
#endif

#endif /* KRM4420_MCU_UPDATE_H */
