// The handle-based C API over the library's C++ one. Every function here
// checks its arguments, turns exceptions into error objects and hands out
// only what the header promises; what a call does is the library's.
#include "krm4420.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_secrets.h"
#include "handles.h"
#include "krm4420/error.h"
#include "krm4420/image.h"
#include "krm4420/lab.h"
#include "krm4420/lab_jobs.h"
#include "krm4420/ports.h"
#include "krm4420/session.h"
#include "krm4420/step.h"
#include "krm4420/update.h"
#include "krm4420_version.h"

// krm_error_cause casts a Cause straight to krm_cause, so the two enumerations must agree number
// by number. A value changed on one side alone stops the build here instead of giving C callers
// the wrong cause.
static_assert(static_cast<int>(krm::Cause::Timeout) == KRM_CAUSE_TIMEOUT);
static_assert(static_cast<int>(krm::Cause::Refused) == KRM_CAUSE_REFUSED);
static_assert(static_cast<int>(krm::Cause::Line) == KRM_CAUSE_LINE);
static_assert(static_cast<int>(krm::Cause::Differs) == KRM_CAUSE_DIFFERS);
static_assert(static_cast<int>(krm::Cause::Device) == KRM_CAUSE_DEVICE);
static_assert(static_cast<int>(krm::Cause::File) == KRM_CAUSE_FILE);
static_assert(static_cast<int>(krm::Cause::Usage) == KRM_CAUSE_USAGE);
static_assert(static_cast<int>(krm::Cause::Cancelled) == KRM_CAUSE_CANCELLED);
static_assert(static_cast<int>(krm::Cause::Internal) == KRM_CAUSE_INTERNAL);

namespace {

using krm::Cause;
using krm::Error;
using krm::Step;

// What an error handle stands for.
struct ErrorObject {
    Error error;
    // Owned copies of the names, so that krm_error_step and krm_error_cause_name can return
    // NUL-terminated text that lasts as long as the object. step_name stays empty for Step::None.
    std::string step_name;
    std::string cause_name;
};

// An image with its id worked out once, at loading, because krm_image_id returns a pointer into
// this string.
struct ImageObject {
    krm::Image image;
    std::string id;
};

// What a poller sees of the call running on a board.
struct ProgressState {
    // These starting values are also what a poller reads between calls: ~RunningCall puts the same
    // ones back.
    bool running = false;
    Step step = Step::None;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    int percent = 0;
};

// Two mutexes guard separate things. progress_mutex covers progress and is held just for a copy,
// so polling does not wait for the running call; call_mutex covers call_running, call_thread and
// closed. Neither is held while the session works with the board: it is the call_running flag that
// keeps a second call out.
struct BoardObject {
    BoardObject(std::unique_ptr<krm::platform::PortOpener> opener, krm::SessionTimings timings)
        : session(std::move(opener), timings) {}
    krm::Session session;
    std::string port;
    // Raised from other threads by krm_board_cancel and krm_board_close, looked at by the running
    // call, and cleared by ~RunningCall.
    krm::CancelToken cancel;
    mutable std::mutex progress_mutex;
    ProgressState progress;
    // One call at a time: the one running, and the thread it runs on.
    std::mutex call_mutex;
    std::condition_variable call_ended;
    bool call_running = false;
    std::thread::id call_thread;
    bool closed = false;
};

// errors must be defined ahead of out_of_memory, whose initialiser adopts an object into it: such
// globals within one source file are built in the order of their definition.
krm::capi::HandleTable<krm_error, ErrorObject> errors;
krm::capi::HandleTable<krm_image, ImageObject> images;
krm::capi::HandleTable<krm_board, BoardObject> boards;
krm::capi::HandleTable<krm_info, krm::DeviceInfo> infos;
krm::capi::HandleTable<krm_port_list, std::vector<krm::ports::PortInfo>> port_lists;
// Holds the buffers of krm_board_read under their own addresses. The unique_ptr inside each entry
// is what releases the array with delete[].
krm::capi::HandleTable<void, std::unique_ptr<std::uint8_t[]>> buffers;

// Handed out when there is no memory even for an error: a handle of its
// own that stays in the table and that krm_error_free leaves there.
krm_error* const out_of_memory = errors.adopt(std::make_shared<ErrorObject>(
    ErrorObject{krm::make_error(Step::None, Cause::Internal, "Out of memory."), "", "internal"}));

// Wraps an error in a handle that the caller gives back with krm_error_free. Building it takes
// memory too; if that fails, the handle prepared at start-up is returned and the error's own text
// is lost.
krm_error* make(Error error) {
    try {
        auto made = std::make_shared<ErrorObject>(ErrorObject{std::move(error), {}, {}});
        if (made->error.step != Step::None) made->step_name = std::string(krm::step_name(made->error.step));
        made->cause_name = std::string(krm::cause_name(made->error.cause));
        return errors.adopt(std::move(made));
    } catch (...) {
        return out_of_memory;
    }
}

krm_error* usage(Step step, std::string message) { return make(krm::make_error(step, Cause::Usage, std::move(message))); }

// Runs body, turning what escapes it into an error of step.
template <typename Body>
krm_error* guarded(Step step, Body&& body) noexcept {
    // A null return means success. bad_alloc has to be caught ahead of std::exception, its base
    // class, or running out of memory would be reported with the text of an internal error.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return make(krm::make_error(step, Cause::Internal, "Out of memory."));
    } catch (const std::exception& e) {
        return make(krm::make_error(step, Cause::Internal, std::string("Internal error: ") + e.what()));
    } catch (...) {
        return make(krm::make_error(step, Cause::Internal, "Internal error."));
    }
}

// Called after a failed look-up, to tell a null handle from a stale one. Both are the caller's
// mistake, hence the usage error.
krm_error* bad_board(Step step, const krm_board* board) {
    return usage(step, board == nullptr ? "The board handle is NULL." : "The board handle is not open (closed already?).");
}
krm_error* bad_image(Step step, const krm_image* image) {
    return usage(step, image == nullptr ? "The image handle is NULL." : "The image handle is not valid (freed already?).");
}

std::chrono::milliseconds scaled(std::chrono::milliseconds value, double scale) {
    // A day at most: a wait the conversion below could not hold would be
    // undefined, and none of the loader's needs more.
    constexpr double kLongest = 24.0 * 3600 * 1000;
    // The cap has to come before the cast. 2000 ms at a scale of 0.0001 is 0.2, which the cast
    // cuts to 0 and the lower bound lifts to 1 ms; at a scale of 1e9 the cap gives 86400000 ms.
    const double ms = std::min(static_cast<double>(value.count()) * scale, kLongest);
    return std::chrono::milliseconds(std::max<std::int64_t>(static_cast<std::int64_t>(ms), 1));
}

krm::SessionTimings timings_scaled(double scale) {
    krm::SessionTimings timings;
    // Written as !(scale > 0) so that NaN is caught along with zero and negative numbers, since
    // comparing NaN gives false. These, infinity and 1.0 leave the library's timings as they are.
    if (!(scale > 0) || scale == 1.0 || !std::isfinite(scale)) return timings;
    timings.commands.answer = scaled(timings.commands.answer, scale);
    timings.commands.erase_answer = scaled(timings.commands.erase_answer, scale);
    timings.waits.mode_switch = scaled(timings.waits.mode_switch, scale);
    timings.waits.after_erase = scaled(timings.waits.after_erase, scale);
    timings.presence_poll = scaled(timings.presence_poll, scale);
    return timings;
}

// The one call running on a board, from its start to its end: refused when
// another runs or the board is being closed; marked running for pollers;
// the cancel request cleared at its end, whichever way it ends; and a close
// that waits for it told when it is over.
class RunningCall {
public:
    RunningCall(BoardObject& board, Step first) : board_(board) {
        {
            // The flag is tested and set under one lock, so of two threads arriving together one
            // gets the board and the other a refusal. A refused call returns before set(), leaving
            // the progress of the call that does run untouched.
            const std::lock_guard lock(board_.call_mutex);
            if (board_.closed) {
                refusal_ = "The board handle is being closed.";
                return;
            }
            if (board_.call_running) {
                refusal_ = "Another call is running on this board: one call at a time (krm_board_cancel and "
                           "krm_board_progress excepted).";
                return;
            }
            board_.call_running = true;
            // Lets krm_board_close recognise a close made from inside the progress callback, where
            // waiting would block for good.
            board_.call_thread = std::this_thread::get_id();
        }
        set(first, 0, 0, 0, true);
    }
    ~RunningCall() {
        // A refused call has nothing to undo: resetting the progress or the cancel request here
        // would hit the call that is running.
        if (!refusal_.empty()) return;
        set(Step::None, 0, 0, 0, false);
        // Cleared while call_running is still true. The other way round, a new call could start in
        // between and lose a cancel request meant for it.
        board_.cancel.reset();
        const std::lock_guard lock(board_.call_mutex);
        board_.call_running = false;
        board_.call_ended.notify_all();
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

    // Why the call may not run; empty when it runs.
    const std::string& refusal() const { return refusal_; }

    // Replaces the whole state under the lock, so a poller cannot see the count of one step beside
    // the total of another.
    void set(Step step, std::uint64_t done, std::uint64_t total, int percent, bool running = true) {
        const std::lock_guard lock(board_.progress_mutex);
        board_.progress = ProgressState{running, step, done, total, percent};
    }

private:
    BoardObject& board_;
    std::string refusal_;
};

// The job's events as the caller's callback and the poller's state.
class ProgressBridge : public krm::UpdateObserver {
public:
    ProgressBridge(RunningCall& call, krm_progress_fn callback, void* user)
        : call_(call), callback_(callback), user_(user) {}

    void on_event(const krm::UpdateEvent& event) override {
        using Kind = krm::UpdateEvent::Kind;
        // A step is reported as soon as it starts, with zero counts, so one that sends no progress
        // still shows its name. Events of other kinds are not passed on.
        if (event.kind == Kind::StepStarted) report(event.step, 0, 0, 0);
        if (event.kind == Kind::Progress) report(event.step, event.done, event.total, event.percent);
    }

    // The poller's state is updated first, and its mutex is free again when the callback runs, so
    // the callback may call krm_board_progress. The name is a local copy: its pointer holds for
    // the length of the callback, and a caller who wants it later must copy the text.
    void report(Step step, std::uint64_t done, std::uint64_t total, int percent) {
        call_.set(step, done, total, percent);
        if (callback_ != nullptr) {
            const std::string name(krm::step_name(step));
            callback_(user_, name.c_str(), done, total);
        }
    }

private:
    RunningCall& call_;
    krm_progress_fn callback_;
    void* user_;
};

// The options struct the caller handed in, grown to this version's size:
// fields a shorter (older) struct lacks keep their defaults.
template <typename Options>
Options options_from(const Options* given, void (*init)(Options*)) {
    // The defaults go in first, then the caller's bytes over them, up to the smaller of the two
    // sizes. A struct of 16 bytes replaces the first 16 and the rest keep their defaults; a
    // longer, newer one is cut to what is known here. This works as long as new fields are added
    // at the end.
    Options options;
    init(&options);
    if (given != nullptr) {
        const std::size_t size = std::min<std::size_t>(given->size, sizeof(Options));
        std::memcpy(&options, given, size);
        options.size = sizeof(Options);
    }
    return options;
}

// The size field alone takes four bytes, so a smaller value, such as the 0 of a zeroed struct,
// cannot be a real size.
bool options_size_ok(std::uint32_t size) { return size >= sizeof(std::uint32_t); }

bool blank(const char* text) {
    // An empty string counts as blank too, as the loop ends at once. The cast is needed because
    // isspace is undefined for negative values, which bytes above 127 become where char is signed.
    for (; *text != '\0'; ++text)
        if (std::isspace(static_cast<unsigned char>(*text)) == 0) return false;
    return true;
}

// resolve_ports takes a list and gives either a reason or the resolved ports. One name goes in, so
// the first entry is the one wanted; path is not written when the name is refused.
std::optional<Error> resolve_port(const std::string& given, std::string& path) {
    const auto resolved = krm::ports::resolve_ports({given});
    if (const auto* why = std::get_if<std::string>(&resolved)) return krm::make_error(Step::Connect, Cause::Usage, *why);
    path = std::get<std::vector<krm::ports::ResolvedPort>>(resolved).front().path;
    return std::nullopt;
}

// Switches to update mode and unlocks: what reading needs.
std::optional<Error> ready_to_read(BoardObject& board) {
    // enter_and_unlock is given no cancel token, so a request that has already come in is looked
    // at here.
    if (krm::cancel_requested(&board.cancel))
        return krm::make_error(Step::EnterAndUnlock, Cause::Cancelled, "Cancelled before the board was touched.");
    return board.session.enter_and_unlock();
}

}  // namespace

extern "C" {

#define KRM_STRINGIFY_(x) #x
// The extra macro lets the argument expand before # is applied: for a major version of 1 it gives
// "1", while KRM_STRINGIFY_ used directly would give the name of the version macro.
#define KRM_STRINGIFY(x) KRM_STRINGIFY_(x)

const char* krm_version(void) {
    // Neighbouring literals join at compile time, so the caller gets a constant such as "1.2.3"
    // that must not be freed.
    return KRM_STRINGIFY(KRM4420_VERSION_MAJOR) "." KRM_STRINGIFY(KRM4420_VERSION_MINOR) "." KRM_STRINGIFY(
        KRM4420_VERSION_PATCH);
}

// ---------------------------------------------------------------- errors

void krm_error_free(krm_error* error) {
    // remove hands back the reference, and dropping it here frees the object unless a running call
    // holds another. NULL is ignored, as remove finds nothing for it.
    if (error != out_of_memory) errors.remove(error);
}

const char* krm_error_message(const krm_error* error) {
    // The text belongs to the error object, so the pointer stays good until the handle is freed,
    // not just until e goes out of scope. An unknown or NULL handle reads as an empty string; the
    // accessors below likewise give a neutral value.
    const auto e = errors.find(error);
    return e ? e->error.message.c_str() : "";
}
const char* krm_error_step(const krm_error* error) {
    const auto e = errors.find(error);
    return e ? e->step_name.c_str() : "";
}
krm_cause krm_error_cause(const krm_error* error) {
    const auto e = errors.find(error);
    return e ? static_cast<krm_cause>(e->error.cause) : KRM_CAUSE_NONE;
}
const char* krm_error_cause_name(const krm_error* error) {
    const auto e = errors.find(error);
    return e ? e->cause_name.c_str() : "none";
}
int krm_error_status(const krm_error* error) {
    const auto e = errors.find(error);
    // -1 stands both for an unknown handle and for an error that has no status.
    return e && e->error.status ? *e->error.status : -1;
}
const char* krm_error_os_error(const krm_error* error) {
    const auto e = errors.find(error);
    return e ? e->error.os_error.c_str() : "";
}
int64_t krm_error_address(const krm_error* error) {
    const auto e = errors.find(error);
    // The 64-bit result leaves room for a full 32-bit address beside the -1 that means none.
    return e && e->error.address ? static_cast<int64_t>(*e->error.address) : -1;
}
uint32_t krm_error_block(const krm_error* error) {
    const auto e = errors.find(error);
    return e && e->error.block ? *e->error.block : 0;
}
uint32_t krm_error_corrupt_frames(const krm_error* error) {
    const auto e = errors.find(error);
    return e ? e->error.corrupt_frames : 0;
}
int krm_error_export_code(const krm_error* error, int32_t* code) {
    const auto e = errors.find(error);
    // No int32_t value can be set aside to mean "no code", so the return value says whether there
    // is one. Without one, *code is left as it was.
    if (!e || !e->error.export_code) return 0;
    if (code != nullptr) *code = *e->error.export_code;
    return 1;
}

// ---------------------------------------------------------------- images

static krm_error* adopt_image(std::variant<krm::Image, Error> loaded, krm_image** image) {
    // The variant holds either the image or the error. On an error *image is not written, so a
    // failed load leaves the caller's variable as it was.
    if (auto* error = std::get_if<Error>(&loaded)) return make(std::move(*error));
    auto made = std::make_shared<ImageObject>(ImageObject{std::move(std::get<krm::Image>(loaded)), {}});
    made->id = made->image.id();
    *image = images.adopt(std::move(made));
    return nullptr;
}

krm_error* krm_image_load(const char* path, krm_image** image) {
    return guarded(Step::Load, [&]() -> krm_error* {
        if (path == nullptr || image == nullptr) return usage(Step::Load, "The path or the image pointer is NULL.");
        // u8path reads the bytes as UTF-8; a path built straight from char would go through the
        // local code page on Windows.
        return adopt_image(krm::Image::load(std::filesystem::u8path(path)), image);
    });
}

krm_error* krm_image_from_memory(const uint8_t* bytes, size_t size, krm_image** image) {
    return guarded(Step::Load, [&]() -> krm_error* {
        // NULL with a size of 0 is let through as an empty span, and from_bytes decides what an
        // empty image means.
        if ((bytes == nullptr && size != 0) || image == nullptr)
            return usage(Step::Load, "The bytes or the image pointer is NULL.");
        return adopt_image(krm::Image::from_bytes(std::span<const std::uint8_t>(bytes, size)), image);
    });
}

void krm_image_free(krm_image* image) { images.remove(image); }

const char* krm_image_id(const krm_image* image) {
    const auto i = images.find(image);
    return i ? i->id.c_str() : "";
}
uint32_t krm_image_size(const krm_image* image) {
    const auto i = images.find(image);
    return i ? i->image.size() : 0;
}
const char* krm_image_sha256(const krm_image* image) {
    const auto i = images.find(image);
    return i ? i->image.sha256().c_str() : "";
}

krm_error* krm_image_check(const krm_image* image, const char* expected_sha256) {
    return guarded(Step::CheckImage, [&]() -> krm_error* {
        const auto found = images.find(image);
        if (!found) return bad_image(Step::CheckImage, image);
        krm::ImageChecks checks;
        if (expected_sha256 != nullptr) checks.expected_sha256 = std::string(expected_sha256);
        if (auto failed = found->image.check(checks)) return make(std::move(*failed));
        return nullptr;
    });
}

// ---------------------------------------------------------------- boards

void krm_board_options_init(krm_board_options* options) {
    if (options == nullptr) return;
    *options = krm_board_options{};
    // The zeroing above leaves the key and file pointers null, which krm_board_open takes as not
    // given. A scale of 1.0 makes timings_scaled keep the library's waits.
    options->size = sizeof(krm_board_options);
    options->timeout_scale = 1.0;
}

krm_error* krm_board_open(const char* port, const krm_board_options* given, krm_board** board) {
    return guarded(Step::Connect, [&]() -> krm_error* {
        if (port == nullptr || board == nullptr) return usage(Step::Connect, "The port or the board pointer is NULL.");
        // An empty name would open the port the environment or the build
        // names: a board the caller did not ask for.
        if (blank(port)) return usage(Step::Connect, "The port name is empty.");
        // Checked ahead of options_from, which copies as many bytes as the size says, up to its
        // own struct's.
        if (given != nullptr && !options_size_ok(given->size))
            return usage(Step::Connect, "The options' size is not set (call krm_board_options_init).");
        const krm_board_options options = options_from(given, krm_board_options_init);
        std::string path;
        if (auto refused = resolve_port(port, path)) return make(std::move(*refused));
        // The board is built and connected before it enters the table. If a key or the connection
        // is refused, made is the last reference, so the session goes with it and *board is not
        // written.
        auto made =
            std::make_shared<BoardObject>(krm::platform::os_port_opener(), timings_scaled(options.timeout_scale));
        krm::secrets::SecretFiles files;
        if (options.unlock_key != nullptr) {
            // emplace creates the storage that parse_hex then fills; its size tells parse_hex how
            // many bytes are wanted.
            files.unlock_key_value.emplace();
            if (!krm::secrets::parse_hex(options.unlock_key, files.unlock_key_value->data(), files.unlock_key_value->size()))
                return usage(Step::Connect, "The unlock key is not 12 hex digits.");
        }
        // An option left NULL keeps what SecretFiles starts with. A key and a key file may both be
        // given; both are then handed to the session.
        if (options.unlock_key_file != nullptr) files.unlock_key = options.unlock_key_file;
        if (options.finish_pattern_file != nullptr) files.finish_pattern = options.finish_pattern_file;
        made->session.set_secret_files(std::move(files));
        if (auto refused = made->session.connect(path)) return make(std::move(*refused));
        // The resolved path, not the name the caller gave, so krm_board_port tells which port was
        // opened.
        made->port = path;
        *board = boards.adopt(std::move(made));
        return nullptr;
    });
}

void krm_board_close(krm_board* handle) {
    // Out of the table first: no call can start on it from here on, and
    // pollers see it closed.
    const std::shared_ptr<BoardObject> board = boards.remove(handle);
    if (!board) return;
    // Asks a running call to stop early, so that the wait below need not last for a whole update.
    board->cancel.cancel();
    {
        std::unique_lock lock(board->call_mutex);
        // A call on another thread may have looked the board up before it left the table and not
        // yet reached RunningCall. Setting closed under the mutex makes such a call refuse itself,
        // so none can start between the wait and the disconnect.
        board->closed = true;
        // A close from the running call's own thread (its progress callback)
        // cannot wait for that call: the port then closes when it returns and
        // lets go of the board.
        if (board->call_running && board->call_thread == std::this_thread::get_id()) return;
        // The wait gives up the mutex while it sleeps, which ~RunningCall needs to clear the flag.
        // The condition also covers a call that ended before the wait began, and false wake-ups.
        board->call_ended.wait(lock, [&] { return !board->call_running; });
    }
    try {
        // No call runs now and none can start, so the session is this thread's alone.
        // Disconnecting here does not depend on when another thread lets go of its last reference
        // to the board.
        board->session.disconnect();
    } catch (...) {
        // closing must not throw through C
    }
}

const char* krm_board_port(const krm_board* board) {
    // port is written once, before the board enters the table, so it is read without a lock.
    const auto b = boards.find(board);
    return b ? b->port.c_str() : "";
}

void krm_update_options_init(krm_update_options* options) {
    if (options == nullptr) return;
    *options = krm_update_options{};
    options->size = sizeof(krm_update_options);
    // Verifying is on unless the caller turns it off. The zeroing leaves the retries at 0, the
    // skips off, and the callback and the backup path null.
    options->verify = 1;
}

// Runs the whole update on the caller's thread. The arguments and the image are checked before
// RunningCall is made, so a mistake there neither marks the board as busy nor clears a cancel
// request already raised on it.
krm_error* krm_board_update(krm_board* handle, const krm_image* image_handle, const krm_update_options* given,
                            krm_update_result* result) {
    return guarded(Step::EnterAndErase, [&]() -> krm_error* {
        const auto board = boards.find(handle);
        if (!board) return bad_board(Step::EnterAndErase, handle);
        const auto image = images.find(image_handle);
        if (!image) return bad_image(Step::EnterAndErase, image_handle);
        if (given != nullptr && !options_size_ok(given->size))
            return usage(Step::EnterAndErase, "The options' size is not set (call krm_update_options_init).");
        // The options may be shorter than this version's struct, but the result may not: its
        // fields are written below, and a smaller one would be written past its end.
        if (result != nullptr && result->size < sizeof(krm_update_result))
            return usage(Step::EnterAndErase, "The result's size is not set to sizeof(krm_update_result).");
        const krm_update_options options = options_from(given, krm_update_options_init);
        if (options.retries < 0) return usage(Step::EnterAndErase, "retries must not be negative.");
        // The image has to pass before the job starts, because the job's first step already
        // erases.
        if (auto refused = image->image.check()) return make(std::move(*refused));

        // The order of these locals matters. board holds the reference that keeps the object alive
        // and must outlast call, whose destructor writes to it; bridge refers to call and is
        // destroyed before it.
        RunningCall call(*board, Step::EnterAndErase);
        if (!call.refusal().empty()) return usage(Step::EnterAndErase, call.refusal());
        ProgressBridge bridge(call, options.progress, options.user);
        krm::UpdateOptions job;
        job.verify = options.verify != 0;
        job.retries = options.retries;
        job.skip_blank = options.skip_blank != 0;
        job.skip_if_same = options.skip_if_same != 0;
        if (options.backup_path != nullptr) job.backup = std::string(options.backup_path);
        // UpdateJob is handed no image of its own, so the firmware has to be in the session before
        // run().
        board->session.image() = image->image.firmware();
        const krm::UpdateResult done = krm::UpdateJob(board->session, job, &bridge, &board->cancel).run();
        if (done.outcome == krm::Outcome::Failed || done.outcome == krm::Outcome::Cancelled) {
            // value_or covers a failed result that carries no error: a null return would read as
            // success.
            Error error = done.error.value_or(krm::make_error(Step::None, Cause::Internal, "The update failed."));
            // where_left goes in only where the detail is empty, so a detail that came with the
            // error is not overwritten.
            if (!done.where_left.empty() && error.detail.empty()) error.detail = done.where_left;
            return make(std::move(error));
        }
        // Reached when the job passed or found the board up to date; after an error *result still
        // holds what the caller put there.
        if (result != nullptr) {
            result->outcome = done.outcome == krm::Outcome::UpToDate ? KRM_OUTCOME_UP_TO_DATE : KRM_OUTCOME_PASSED;
            result->retries_used = done.retries_used;
            result->blocks_skipped = done.blocks_skipped;
            result->finish_status = done.finish_status ? *done.finish_status : -1;
            result->seconds = done.seconds;
        }
        return nullptr;
    });
}

// The verify job's verdict, the same the command line's verify gives; the
// board is left in update mode, as these calls always have.
static krm_error* verify_board(krm_board* handle, const krm_image* image_handle, krm_progress_fn progress, void* user,
                               krm_verify_result& verdict) {
    // Both verify functions run this inside guarded, so it may throw. Pollers first see the step
    // EnterAndUnlock, while refusals made here are reported under Compare.
    const auto board = boards.find(handle);
    if (!board) return bad_board(Step::Compare, handle);
    const auto image = images.find(image_handle);
    if (!image) return bad_image(Step::Compare, image_handle);
    RunningCall call(*board, Step::EnterAndUnlock);
    if (!call.refusal().empty()) return usage(Step::Compare, call.refusal());
    ProgressBridge bridge(call, progress, user);
    krm::LabOptions options;
    options.reboot = false;
    const krm::LabResult done = krm::VerifyJob(board->session, image->image, options, &bridge, &board->cancel).run();
    if (done.failed())
        return make(done.error.value_or(krm::make_error(Step::Compare, Cause::Internal, "The verify failed.")));
    verdict.finish_status = done.finish_status ? *done.finish_status : -1;
    // -1 means no known address. It is replaced in the Differs case alone, and there just when the
    // comparison has an address to give.
    verdict.first_difference = -1;
    switch (done.verdict) {
        case krm::Verdict::Equal:
            verdict.verdict = KRM_VERDICT_EQUAL;
            break;
        case krm::Verdict::Unfinished:
            verdict.verdict = KRM_VERDICT_UNFINISHED;
            break;
        case krm::Verdict::Differs:
            verdict.verdict = KRM_VERDICT_DIFFERS;
            if (done.comparison && done.comparison->first_difference)
                verdict.first_difference = static_cast<int64_t>(*done.comparison->first_difference);
            break;
        // No verdict becomes an error. Returned as success, it would leave the caller reading a
        // verdict field that was not set.
        case krm::Verdict::None:
            return make(krm::make_error(Step::Compare, Cause::Internal, "The verify came to no verdict."));
    }
    return nullptr;
}

krm_error* krm_board_verify_image(krm_board* board, const krm_image* image, krm_progress_fn progress, void* user,
                                  krm_verify_result* result) {
    return guarded(Step::Compare, [&]() -> krm_error* {
        if (result == nullptr) return usage(Step::Compare, "The result pointer is NULL.");
        if (result->size < sizeof(krm_verify_result))
            return usage(Step::Compare, "The result's size is not set to sizeof(krm_verify_result).");
        // The work is done on a copy, which keeps the caller's size field and leaves *result as it
        // was when the verify fails.
        krm_verify_result verdict = *result;
        if (auto* failed = verify_board(board, image, progress, user, verdict)) return failed;
        *result = verdict;
        return nullptr;
    });
}

krm_error* krm_board_verify(krm_board* board, const krm_image* image, int* equal, uint32_t* first_difference) {
    return guarded(Step::Compare, [&]() -> krm_error* {
        if (equal == nullptr) return usage(Step::Compare, "The equal pointer is NULL.");
        krm_verify_result verdict{};
        verdict.size = sizeof verdict;
        if (auto* failed = verify_board(board, image, nullptr, nullptr, verdict)) return failed;
        // Equal bytes on a board whose update never finished are no board
        // that starts them: that is not "equal".
        *equal = verdict.verdict == KRM_VERDICT_EQUAL ? 1 : 0;
        // An unfinished board has no address to give and gets 4294967295. A difference without a
        // known address gives the same number, since -1 converts to it. On equal,
        // *first_difference is not written.
        if (first_difference != nullptr && verdict.verdict != KRM_VERDICT_EQUAL)
            *first_difference = verdict.verdict == KRM_VERDICT_DIFFERS
                                    ? static_cast<uint32_t>(verdict.first_difference)
                                    : std::numeric_limits<uint32_t>::max();
        return nullptr;
    });
}

// Reads the ID block and then length bytes of the application, and joins the two through
// image_layout. The size handed back is that layout's, so it need not equal length.
krm_error* krm_board_read(krm_board* handle, uint32_t length, krm_progress_fn progress, void* user, uint8_t** data,
                          size_t* size) {
    return guarded(Step::Read, [&]() -> krm_error* {
        const auto board = boards.find(handle);
        if (!board) return bad_board(Step::Read, handle);
        if (data == nullptr || size == nullptr) return usage(Step::Read, "The data or size pointer is NULL.");
        RunningCall call(*board, Step::EnterAndUnlock);
        if (!call.refusal().empty()) return usage(Step::Read, call.refusal());
        if (auto refused = ready_to_read(*board)) return make(std::move(*refused));
        krm::ReadOptions read;
        read.cancel = &board->cancel;
        read.progress = [&](std::uint64_t done, std::uint64_t total) {
            // With 512 of 2048 bytes done this gives 51200 / 2048 = 25. A total of 0 is shown as 0
            // percent, as it cannot be divided by.
            call.set(Step::Read, done, total, total ? static_cast<int>(done * 100 / total) : 0);
            if (progress != nullptr) progress(user, "read", done, total);
        };
        auto id = board->session.read_id_block(read);
        if (auto* error = std::get_if<Error>(&id)) return make(std::move(*error));
        krm::Bytes application;
        // The flash arrives in pieces, which are joined here in the order they come; returning
        // nullopt reports no error to read_flash.
        const auto sink = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
            application.insert(application.end(), piece.begin(), piece.end());
            return std::nullopt;
        };
        if (auto failed = board->session.read_flash(krm::protocol::kApplicationAddress, length, sink, read))
            return make(std::move(*failed));
        const krm::Bytes layout = krm::image_layout(std::get<krm::IdBlock>(id), application);
        // An empty layout still gets one byte, so that the pointer handed out has an allocation of
        // its own to stand for.
        auto out = std::make_shared<std::unique_ptr<std::uint8_t[]>>(
            std::make_unique<std::uint8_t[]>(std::max<std::size_t>(layout.size(), 1)));
        std::memcpy(out->get(), layout.data(), layout.size());
        // The buffer's own address is its handle: callers index into it.
        std::uint8_t* bytes = out->get();
        // The buffer enters the table before the caller's variables are written. Should that
        // throw, the memory is released and *data still holds its old value.
        buffers.adopt_at(bytes, std::move(out));
        *data = bytes;
        *size = layout.size();
        return nullptr;
    });
}

// Goes by the table of read buffers: a pointer that is not in it, NULL included, is left alone and
// not passed to the allocator.
void krm_free(void* memory) { buffers.remove(memory); }

krm_error* krm_board_info(krm_board* handle, krm_info** info) {
    return guarded(Step::Info, [&]() -> krm_error* {
        const auto board = boards.find(handle);
        if (!board) return bad_board(Step::Info, handle);
        if (info == nullptr) return usage(Step::Info, "The info pointer is NULL.");
        // No cancel token or callback goes into this call, so pollers see the step Info with zero
        // counts until it ends.
        RunningCall call(*board, Step::Info);
        if (!call.refusal().empty()) return usage(Step::Info, call.refusal());
        auto asked = board->session.info();
        if (auto* error = std::get_if<Error>(&asked)) return make(std::move(*error));
        *info = infos.adopt(std::make_shared<krm::DeviceInfo>(std::move(std::get<krm::DeviceInfo>(asked))));
        return nullptr;
    });
}

void krm_info_free(krm_info* info) { infos.remove(info); }
int krm_info_mode(const krm_info* handle) {
    const auto info = infos.find(handle);
    return info && info->mode ? *info->mode : -1;
}
const char* krm_info_field(const krm_info* handle, int field) {
    const auto info = infos.find(handle);
    // The record is read at 0 to 4. The range is tested while field is still signed, because -1
    // cast to size_t would become a huge index.
    if (!info || !info->record || field < 0 || field >= 5) return "";
    return (*info->record)[static_cast<std::size_t>(field)].c_str();
}
const char* krm_info_text(const krm_info* handle) {
    const auto info = infos.find(handle);
    return info && info->text ? info->text->c_str() : "";
}
int krm_info_finished(const krm_info* handle) {
    const auto info = infos.find(handle);
    // Three answers: -1 when no finish status is known, 1 when it equals kFinishedStatus, and 0
    // for a different status.
    if (!info || !info->finish_status) return -1;
    return *info->finish_status == krm::kFinishedStatus ? 1 : 0;
}

krm_error* krm_board_reboot(krm_board* handle) {
    return guarded(Step::Reboot, [&]() -> krm_error* {
        const auto board = boards.find(handle);
        if (!board) return bad_board(Step::Reboot, handle);
        // A reboot takes its turn like the other calls: asked for during an update it is refused,
        // so it cannot restart the board halfway through the writing.
        RunningCall call(*board, Step::Reboot);
        if (!call.refusal().empty()) return usage(Step::Reboot, call.refusal());
        if (auto failed = board->session.restart()) return make(std::move(*failed));
        return nullptr;
    });
}

void krm_board_cancel(krm_board* handle) {
    // Raises the request and does not wait for the call to stop. Raised while nothing runs, it
    // stays up until the next accepted call ends, so it can cancel that one.
    if (const auto board = boards.find(handle)) board->cancel.cancel();
}

int krm_board_progress(const krm_board* handle, krm_progress* progress) {
    const auto board = boards.find(handle);
    // A struct smaller than this version's is refused, since the writes below would run past its
    // end. On a return of 0 the caller's struct is unchanged.
    if (!board || progress == nullptr || progress->size < sizeof(krm_progress)) return 0;
    ProgressState now;
    {
        // Copied under the lock and written out after it, so the running call is not held up by
        // the formatting below. call_mutex is not needed, which is why this works from the
        // progress callback too.
        const std::lock_guard lock(board->progress_mutex);
        now = board->progress;
    }
    progress->running = now.running ? 1 : 0;
    const std::string_view name = now.step == Step::None ? std::string_view() : krm::step_name(now.step);
    // A name too long for the field is cut to leave room for the NUL: a field of 32 bytes would
    // take at most 31.
    const std::size_t n = std::min(name.size(), sizeof(progress->step) - 1);
    if (n > 0) std::memcpy(progress->step, name.data(), n);  // an empty view's data() may be null
    progress->step[n] = '\0';
    progress->done = now.done;
    progress->total = now.total;
    progress->percent = now.percent;
    return 1;
}

// ----------------------------------------------------------------- ports

krm_error* krm_list_ports(krm_port_list** list) {
    // Listing needs no board and belongs to no step, hence Step::None, for which krm_error_step
    // gives an empty string. The list is a snapshot: ports that come or go later do not change it.
    return guarded(Step::None, [&]() -> krm_error* {
        if (list == nullptr) return usage(Step::None, "The list pointer is NULL.");
        *list = port_lists.adopt(std::make_shared<std::vector<krm::ports::PortInfo>>(krm::ports::list_ports()));
        return nullptr;
    });
}

void krm_port_list_free(krm_port_list* list) { port_lists.remove(list); }
size_t krm_port_list_count(const krm_port_list* list) {
    const auto ports = port_lists.find(list);
    // An unknown list counts as empty, so a loop over it ends at once.
    return ports ? ports->size() : 0;
}

// The port at index, with the list it lives in kept alive while it is read.
struct PortAt {
    std::shared_ptr<std::vector<krm::ports::PortInfo>> list;
    const krm::ports::PortInfo* port = nullptr;
    explicit operator bool() const { return port != nullptr; }
    const krm::ports::PortInfo* operator->() const { return port; }
};

static PortAt port_at(const krm_port_list* handle, size_t index) {
    PortAt at{port_lists.find(handle), nullptr};
    // port stays null both for an unknown list and for an index past the end, so the accessors
    // need one test for the two cases.
    if (at.list && index < at.list->size()) at.port = &(*at.list)[index];
    return at;
}

const char* krm_port_path(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    // Null past the end, where the other text accessors give an empty string, so a loop can stop
    // on it. The text lives in the list and lasts until krm_port_list_free.
    return port ? port->path.c_str() : nullptr;
}
const char* krm_port_stable_path(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    return port ? port->stable_path.c_str() : "";
}
int krm_port_usb_vid(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    // -1 covers a port without a vendor ID as well as a bad index. USB IDs are 16-bit numbers from
    // 0 to 65535, so the two cannot clash.
    return port && port->usb.vid ? *port->usb.vid : -1;
}
int krm_port_usb_pid(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    return port && port->usb.pid ? *port->usb.pid : -1;
}
const char* krm_port_usb_serial(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    return port ? port->usb.serial.c_str() : "";
}
const char* krm_port_manufacturer(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    return port ? port->manufacturer.c_str() : "";
}
const char* krm_port_product(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    return port ? port->product.c_str() : "";
}
int krm_port_latency_timer_ms(const krm_port_list* list, size_t index) {
    const auto port = port_at(list, index);
    // -1 again when the timer is not known, which keeps it apart from a reported value of 0.
    return port && port->latency_timer_ms ? *port->latency_timer_ms : -1;
}

}  // extern "C"
