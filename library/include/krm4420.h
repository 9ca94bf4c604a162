/*
 * krm4420.h - the KRM4420 board's loader as a library for test programs.
 *
 * libkrm4420 (libkrm4420.so.1 on Linux, krm4420.dll on Windows) updates,
 * verifies, reads and asks KRM4420 boards through their serial loader. A test
 * program (C, C#, LabVIEW, Python through the krm4420 package) opens one
 * handle per board and may run several boards from several threads at once.
 *
 * Conventions
 *   - Every name starts with krm_. Handles are opaque; each has its own free
 *     or close function, and every function accepts NULL where it frees.
 *   - A function that can fail returns a krm_error*: NULL on success, else an
 *     error object that the caller owns and frees with krm_error_free. Out
 *     parameters are written only on success.
 *   - Strings are UTF-8 (paths too, on Windows as well) and NUL-terminated.
 *     A string a handle returns lives as long as the handle.
 *   - Options structs start with their size: call the matching _init
 *     function, then change fields. Later versions may add fields at the end.
 *   - No global state: two handles share nothing.
 *
 * Handles
 *   A handle is a number the library hands out once and never again. Every
 *   function checks the handle it is given: one that was closed or freed, a
 *   handle of another kind or a pointer that never was one is refused (a
 *   function that returns a krm_error* returns a USAGE error; an accessor
 *   returns what it returns for NULL; a close or free does nothing), never a
 *   crash. A second close or free does nothing. The one exception is the
 *   memory krm_board_read hands out: its handle is its address, so free it
 *   once (a second krm_free is harmless only until the next read).
 *
 * Threads
 *   Different handles may be used on different threads at once. On one
 *   board, one call runs at a time: krm_board_update, _verify, _verify_image,
 *   _read, _info and _reboot; a second one while another runs is refused with
 *   a USAGE error and changes nothing. Besides that call, any thread may call
 *   krm_board_cancel, krm_board_progress and krm_board_port at any time, and
 *   krm_board_close: the close stops the running call (as a cancel does),
 *   waits until it has returned, then closes the port. Once close has begun,
 *   the handle is refused everywhere; a poller that calls krm_board_progress
 *   after it gets 0 and should stop polling that board.
 *   An image is never changed after it is loaded: any number of threads may
 *   use one image at once (several boards updated with it), and freeing it
 *   while an update uses it is safe (the update keeps what it needs until
 *   it returns). An error, an info or a port list may be read from several
 *   threads at once; the strings they return live until the handle is freed.
 *   A progress callback runs on the thread that called the function it was
 *   given to, before that function returns; it may call krm_board_cancel
 *   and krm_board_progress on its board, and krm_board_close, which then
 *   closes the port once the running call returns.
 *
 * Errors
 *   An error names the step that failed (krm_error_step: "connect",
 *   "enter_and_erase", "program", "verify", "finish", ...: the names the
 *   updater's reports use) and its cause (krm_error_cause): KRM_CAUSE_TIMEOUT
 *   (no valid answer in time), KRM_CAUSE_REFUSED (the board answered with a
 *   status byte other than success: krm_error_status), KRM_CAUSE_LINE (the
 *   port failed: krm_error_os_error), KRM_CAUSE_DIFFERS (the board holds
 *   something else: krm_error_address), KRM_CAUSE_DEVICE (an answer that is
 *   not what the loader must say), KRM_CAUSE_FILE (a file could not be read
 *   or written), KRM_CAUSE_USAGE (bad arguments or a bad image),
 *   KRM_CAUSE_CANCELLED (krm_board_cancel), KRM_CAUSE_INTERNAL.
 *
 * The unlock key is never part of any text this library returns.
 */
#ifndef KRM4420_H
#define KRM4420_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KRM4420_BUILDING)
#define KRM_API __declspec(dllexport)
#else
#define KRM_API __declspec(dllimport)
#endif
#else
#define KRM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct krm_error krm_error;
typedef struct krm_image krm_image;
typedef struct krm_board krm_board;
typedef struct krm_info krm_info;
typedef struct krm_port_list krm_port_list;

/// The library's version, "MAJOR.MINOR.PATCH". Never NULL.
KRM_API const char* krm_version(void);

/* ---------------------------------------------------------------- errors */

typedef enum krm_cause {
    KRM_CAUSE_NONE = 0,
    KRM_CAUSE_TIMEOUT = 1,
    KRM_CAUSE_REFUSED = 2,
    KRM_CAUSE_LINE = 3,
    KRM_CAUSE_DIFFERS = 4,
    KRM_CAUSE_DEVICE = 5,
    KRM_CAUSE_FILE = 6,
    KRM_CAUSE_USAGE = 7,
    KRM_CAUSE_CANCELLED = 8,
    KRM_CAUSE_INTERNAL = 9
} krm_cause;

/// Frees an error. NULL is allowed.
KRM_API void krm_error_free(krm_error* error);
/// One sentence saying what went wrong. Never NULL.
KRM_API const char* krm_error_message(const krm_error* error);
/// The step that failed: "load", "check_image", "check_sha256", "write_file",
/// "connect", "info", "read_before", "enter_and_erase", "start", "program",
/// "check_start", "verify", "finish", "verify_id", "reboot",
/// "enter_and_unlock", "read", "finish_status", "compare"; "" when none.
KRM_API const char* krm_error_step(const krm_error* error);
/// Why it failed.
KRM_API krm_cause krm_error_cause(const krm_error* error);
/// The cause's name: "timeout", "refused", "line", "differs", "device",
/// "file", "usage", "cancelled", "internal". Never NULL.
KRM_API const char* krm_error_cause_name(const krm_error* error);
/// The board's status byte (0 to 255) of a refusal, or the finish status
/// a failed finish read; -1 when there is none.
KRM_API int krm_error_status(const krm_error* error);
/// The operating system's words for a line or file failure; "" when none.
KRM_API const char* krm_error_os_error(const krm_error* error);
/// The device address concerned (a differing byte, a block that failed);
/// -1 when none.
KRM_API int64_t krm_error_address(const krm_error* error);
/// The 1-based block of the pass that failed; 0 when none.
KRM_API uint32_t krm_error_block(const krm_error* error);
/// Corrupt frames dropped while waiting (a time-out on a noisy line).
KRM_API uint32_t krm_error_corrupt_frames(const krm_error* error);
/// Where the step is one of the fourteen MCU_Update_ exports: its result
/// code, written to *code, and 1; else 0.
KRM_API int krm_error_export_code(const krm_error* error, int32_t* code);

/* ---------------------------------------------------------------- images */

/// Loads an image from a file: raw, Intel HEX or S-record, told apart by
/// content. Errors: step "load", cause FILE (cannot be read) or USAGE (no
/// image: empty, too large, a faulty line).
KRM_API krm_error* krm_image_load(const char* path, krm_image** image);
/// The same from a file's bytes in memory (copied).
KRM_API krm_error* krm_image_from_memory(const uint8_t* bytes, size_t size, krm_image** image);
/// Frees an image. NULL is allowed. Boards never hold on to an image.
KRM_API void krm_image_free(krm_image* image);
/// The image's ID (the text at 0xFFE0, non-printable bytes as '?').
KRM_API const char* krm_image_id(const krm_image* image);
/// Bytes in the raw layout (from 0x08000000 on).
KRM_API uint32_t krm_image_size(const krm_image* image);
/// SHA-256 of the raw layout: 64 lower-case hex digits.
KRM_API const char* krm_image_sha256(const krm_image* image);
/// The checks made before a board is erased for the image: an accepted ID,
/// an application area, and, when expected_sha256 is not NULL, that hash.
/// Errors: step "check_image" or "check_sha256", cause USAGE.
KRM_API krm_error* krm_image_check(const krm_image* image, const char* expected_sha256);

/* ---------------------------------------------------------------- boards */

typedef struct krm_board_options {
    uint32_t size;                /* sizeof(krm_board_options) */
    /* The unlock key as 12 hex digits; NULL: from unlock_key_file, else as
       below. It is never part of any text the library returns. */
    const char* unlock_key;
    /* A file holding the unlock key (12 hex digits); NULL: the environment's
       KRM4420_UNLOCK_KEY_FILE or KRM4420_UNLOCK_KEY, else the build's key. A
       file others may write is refused. */
    const char* unlock_key_file;
    /* A file holding the finish pattern (32 hex digits); NULL: as above. */
    const char* finish_pattern_file;
    /* Every time-out and wait multiplied by this (1.0: the loader's own;
       tests of logic use less). Values <= 0, and NaN, count as 1.0; no wait
       grows past a day. */
    double timeout_scale;
} krm_board_options;

/// Fills options with the defaults.
KRM_API void krm_board_options_init(krm_board_options* options);

/// Opens the board on port: a device path (/dev/ttyUSB0), a COM name
/// (COM7) or a USB adapter "usb:VID:PID[:SERIAL]" that must match exactly
/// one port. options may be NULL. A port that another program holds open
/// (a terminal program, a forgotten cat) is refused before anything is
/// sent to it. Errors: step "connect"; cause LINE (the port cannot be
/// opened, or another program holds it: os_error says why and names the
/// holder), FILE (a key or pattern file refused: missing, malformed, or
/// writable by others) or USAGE (an empty or blank name, a bad name, a
/// selector matching no port or several, a key that is not 12 hex digits).
KRM_API krm_error* krm_board_open(const char* port, const krm_board_options* options, krm_board** board);
/// Closes the port and frees the handle. NULL, and a handle closed already,
/// are allowed. From another thread while a call runs on the board: stops
/// that call between two blocks and waits for it to return (see Threads).
KRM_API void krm_board_close(krm_board* board);
/// The port the board was opened on (the device path a selector found).
KRM_API const char* krm_board_port(const krm_board* board);

/// Progress of a running call: step is the step's name ("program"), done
/// and total count bytes of that step (0 and 0 for a step that moves none).
typedef void (*krm_progress_fn)(void* user, const char* step, uint64_t done, uint64_t total);

typedef struct krm_update_options {
    uint32_t size;            /* sizeof(krm_update_options) */
    int verify;               /* read every block back (default 1) */
    int retries;              /* further attempts at a failed call (default 0) */
    int skip_blank;           /* leave blocks of nothing but 0xFF unwritten */
    int skip_if_same;         /* leave a finished board holding the image alone */
    const char* backup_path;  /* read the board into this new file first; NULL: none */
    krm_progress_fn progress; /* NULL: none */
    void* user;               /* handed to progress */
} krm_update_options;

/// Fills options with the defaults.
KRM_API void krm_update_options_init(krm_update_options* options);

typedef enum krm_outcome { KRM_OUTCOME_PASSED = 0, KRM_OUTCOME_UP_TO_DATE = 1 } krm_outcome;

typedef struct krm_update_result {
    uint32_t size;            /* sizeof(krm_update_result), set by the caller */
    krm_outcome outcome;      /* PASSED: updated; UP_TO_DATE: skip_if_same left it */
    int retries_used;
    uint32_t blocks_skipped;  /* skip_blank */
    int finish_status;        /* read after the finish; -1 when none ran */
    double seconds;
} krm_update_result;

/// Updates the board with image: erase, program, verify (unless off),
/// finish (the board must then report its update finished), restart. The
/// call returns when the board was restarted or the update failed; on
/// failure the error says the step and cause. result may be NULL.
KRM_API krm_error* krm_board_update(krm_board* board, const krm_image* image, const krm_update_options* options,
                                    krm_update_result* result);

typedef enum krm_verdict {
    KRM_VERDICT_EQUAL = 0,      /* holds the image and reports its update finished */
    KRM_VERDICT_DIFFERS = 1,    /* its ID block or application area is not the image's */
    KRM_VERDICT_UNFINISHED = 2  /* holds the image, but its update was never finished: it will not start it */
} krm_verdict;

typedef struct krm_verify_result {
    uint32_t size;             /* sizeof(krm_verify_result), set by the caller */
    krm_verdict verdict;
    int64_t first_difference;  /* DIFFERS: the device address of the first differing byte of the
                                  application area; -1 when only the ID block differs, and else */
    int finish_status;         /* the finish status the board reported; -1 when unanswered */
} krm_verify_result;

/// Reads the board's ID block and as much of its application area as the
/// image has, compares them with the image, then asks the board's finish
/// status: the verdict the updater's verify gives. The board is left in
/// update mode. progress may be NULL ("enter_and_unlock", "read",
/// "finish_status"). result is written only on success. Errors: a read or
/// question that failed; a verdict other than EQUAL is not an error.
KRM_API krm_error* krm_board_verify_image(krm_board* board, const krm_image* image, krm_progress_fn progress,
                                          void* user, krm_verify_result* result);

/// krm_board_verify_image's verdict as a yes or no: *equal is 1 only when
/// the board holds the image and reports its update finished (EQUAL), else
/// 0; *first_difference (may be NULL) is then the device address of the
/// first differing byte, or 0xFFFFFFFF when the bytes are equal but the
/// update was never finished. The board is left in update mode.
KRM_API krm_error* krm_board_verify(krm_board* board, const krm_image* image, int* equal,
                                    uint32_t* first_difference);

/// Reads the board as an image: the ID block and `length` bytes of the
/// application area, laid out from 0x08000000 (the loader area erased but
/// for the ID block), 0x10000 + length bytes, into *data, which the caller
/// frees with krm_free. progress may be NULL.
KRM_API krm_error* krm_board_read(krm_board* board, uint32_t length, krm_progress_fn progress, void* user,
                                  uint8_t** data, size_t* size);
/// Frees memory the library handed out (krm_board_read's data). NULL is allowed.
KRM_API void krm_free(void* memory);

/// Asks the board what it is, changing nothing.
KRM_API krm_error* krm_board_info(krm_board* board, krm_info** info);
/// Frees what krm_board_info handed out. NULL is allowed.
KRM_API void krm_info_free(krm_info* info);
/// The mode the board reports (-1 unanswered).
KRM_API int krm_info_mode(const krm_info* info);
/// Field 0 to 4 of the board's information record ("" when unanswered or
/// out of range); field 4 is its serial number.
KRM_API const char* krm_info_field(const krm_info* info, int field);
/// The board's information text ("" when unanswered).
KRM_API const char* krm_info_text(const krm_info* info);
/// 1 when the board reports its update finished, 0 when not, -1 unanswered.
KRM_API int krm_info_finished(const krm_info* info);

/// Restarts the board (from the loader into its application, when finished).
KRM_API krm_error* krm_board_reboot(krm_board* board);

/// Asks the call running on board to stop. Any thread, any time (a closed
/// board: nothing happens): the call
/// stops between two blocks or two steps and returns an error with cause
/// CANCELLED; the board is left answering. A cancel that comes while no call
/// runs stops the next call at its start; krm_board_update etc. clear it
/// when they return.
KRM_API void krm_board_cancel(krm_board* board);

typedef struct krm_progress {
    uint32_t size;     /* sizeof(krm_progress), set by the caller */
    int running;       /* 1 while a call runs on the board */
    char step[24];     /* the current step's name, "" when none */
    uint64_t done;
    uint64_t total;
    int percent;       /* of the current step, as the dialog shows it */
} krm_progress;

/// Progress of the call running on board, for callers that poll rather than
/// take callbacks. Any thread, any time, even while another thread closes
/// the board. Returns 0 when board is not open (NULL, closed or being
/// closed: stop polling it), progress is NULL or progress->size is too
/// small, else 1.
KRM_API int krm_board_progress(const krm_board* board, krm_progress* progress);

/* ----------------------------------------------------------------- ports */

/// Lists this machine's serial ports without opening any.
KRM_API krm_error* krm_list_ports(krm_port_list** list);
/// Frees a port list. NULL is allowed.
KRM_API void krm_port_list_free(krm_port_list* list);
/// The number of ports in the list (0 for NULL).
KRM_API size_t krm_port_list_count(const krm_port_list* list);
/// What the library opens: /dev/ttyUSB0, COM7. NULL when index is out of range.
KRM_API const char* krm_port_path(const krm_port_list* list, size_t index);
/// A name that follows the adapter wherever it is plugged ("" when none).
KRM_API const char* krm_port_stable_path(const krm_port_list* list, size_t index);
/// The adapter's USB vendor ID; -1 when not a USB port.
KRM_API int krm_port_usb_vid(const krm_port_list* list, size_t index);
/// The adapter's USB product ID; -1 when not a USB port.
KRM_API int krm_port_usb_pid(const krm_port_list* list, size_t index);
/// The adapter's USB serial number ("" when unknown).
KRM_API const char* krm_port_usb_serial(const krm_port_list* list, size_t index);
/// The adapter's manufacturer as the OS names it ("" when unknown).
KRM_API const char* krm_port_manufacturer(const krm_port_list* list, size_t index);
/// The adapter's product name ("" when unknown).
KRM_API const char* krm_port_product(const krm_port_list* list, size_t index);
/// An FTDI adapter's latency timer in ms; -1 when unknown.
KRM_API int krm_port_latency_timer_ms(const krm_port_list* list, size_t index);

#ifdef __cplusplus
}
#endif

#endif /* KRM4420_H */
