// The handle-based C API over the library's C++ one. Every function here
// checks its arguments, turns exceptions into error objects and hands out
// only what the header promises; what a call does is the library's.
#include "krm4420.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "device_secrets.h"
#include "handles.h"
#include "krm4420/error.h"
#include "krm4420/image.h"
#include "krm4420/lab.h"
#include "krm4420/ports.h"
#include "krm4420/session.h"
#include "krm4420/step.h"
#include "krm4420/update.h"
#include "krm4420_version.h"

static_assert(static_cast<int>(krm::Cause::Timeout) == KRM_CAUSE_TIMEOUT);
static_assert(static_cast<int>(krm::Cause::Refused) == KRM_CAUSE_REFUSED);
static_assert(static_cast<int>(krm::Cause::Line) == KRM_CAUSE_LINE);
static_assert(static_cast<int>(krm::Cause::Differs) == KRM_CAUSE_DIFFERS);
static_assert(static_cast<int>(krm::Cause::Device) == KRM_CAUSE_DEVICE);
static_assert(static_cast<int>(krm::Cause::File) == KRM_CAUSE_FILE);
static_assert(static_cast<int>(krm::Cause::Usage) == KRM_CAUSE_USAGE);
static_assert(static_cast<int>(krm::Cause::Cancelled) == KRM_CAUSE_CANCELLED);
static_assert(static_cast<int>(krm::Cause::Internal) == KRM_CAUSE_INTERNAL);

struct krm_error {
    krm::Error error;
    std::string step_name;
    std::string cause_name;
};

struct krm_image {
    krm::Image image;
    std::string id;
};

struct krm_info {
    krm::DeviceInfo info;
};

struct krm_port_list {
    std::vector<krm::ports::PortInfo> ports;
};

namespace {

using krm::Cause;
using krm::Error;
using krm::Step;

krm::capi::LiveHandles<krm_board> live_boards;
krm::capi::LiveHandles<krm_image> live_images;

// What a poller sees of the call running on a board.
struct ProgressState {
    bool running = false;
    Step step = Step::None;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    int percent = 0;
};

}  // namespace

struct krm_board {
    krm_board(std::unique_ptr<krm::platform::PortOpener> opener, krm::SessionTimings timings)
        : session(std::move(opener), timings) {}
    krm::Session session;
    std::string port;
    krm::CancelToken cancel;
    mutable std::mutex progress_mutex;
    ProgressState progress;
};

namespace {

// Handed out when there is no memory even for an error; never freed.
krm_error out_of_memory{krm::make_error(Step::None, Cause::Internal, "Out of memory."), "", "internal"};

krm_error* make(Error error) {
    try {
        auto* made = new krm_error{std::move(error), {}, {}};
        if (made->error.step != Step::None) made->step_name = std::string(krm::step_name(made->error.step));
        made->cause_name = std::string(krm::cause_name(made->error.cause));
        return made;
    } catch (...) {
        return &out_of_memory;
    }
}

krm_error* usage(Step step, std::string message) { return make(krm::make_error(step, Cause::Usage, std::move(message))); }

// Runs body, turning what escapes it into an error of step.
template <typename Body>
krm_error* guarded(Step step, Body&& body) noexcept {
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

bool is_board(const krm_board* board) { return board != nullptr && live_boards.contains(board); }
bool is_image(const krm_image* image) { return image != nullptr && live_images.contains(image); }

krm_error* bad_board(Step step, const krm_board* board) {
    return usage(step, board == nullptr ? "The board handle is NULL." : "The board handle is not open (closed already?).");
}
krm_error* bad_image(Step step, const krm_image* image) {
    return usage(step, image == nullptr ? "The image handle is NULL." : "The image handle is not valid (freed already?).");
}

std::chrono::milliseconds scaled(std::chrono::milliseconds value, double scale) {
    const auto ms = static_cast<std::int64_t>(static_cast<double>(value.count()) * scale);
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

krm::SessionTimings timings_scaled(double scale) {
    krm::SessionTimings timings;
    if (scale <= 0 || scale == 1.0) return timings;
    timings.commands.answer = scaled(timings.commands.answer, scale);
    timings.commands.erase_answer = scaled(timings.commands.erase_answer, scale);
    timings.waits.mode_switch = scaled(timings.waits.mode_switch, scale);
    timings.waits.after_erase = scaled(timings.waits.after_erase, scale);
    timings.presence_poll = scaled(timings.presence_poll, scale);
    return timings;
}

// Marks a call running for pollers and clears the cancel request at its
// end, whichever way it ends.
class RunningCall {
public:
    RunningCall(krm_board& board, Step first) : board_(board) { set(first, 0, 0, 0, true); }
    ~RunningCall() {
        set(Step::None, 0, 0, 0, false);
        board_.cancel.reset();
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

    void set(Step step, std::uint64_t done, std::uint64_t total, int percent, bool running = true) {
        const std::lock_guard lock(board_.progress_mutex);
        board_.progress = ProgressState{running, step, done, total, percent};
    }

private:
    krm_board& board_;
};

// The job's events as the caller's callback and the poller's state.
class ProgressBridge : public krm::UpdateObserver {
public:
    ProgressBridge(RunningCall& call, krm_progress_fn callback, void* user)
        : call_(call), callback_(callback), user_(user) {}

    void on_event(const krm::UpdateEvent& event) override {
        using Kind = krm::UpdateEvent::Kind;
        if (event.kind == Kind::StepStarted) report(event.step, 0, 0, 0);
        if (event.kind == Kind::Progress) report(event.step, event.done, event.total, event.percent);
    }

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
    Options options;
    init(&options);
    if (given != nullptr) {
        const std::size_t size = std::min<std::size_t>(given->size, sizeof(Options));
        std::memcpy(&options, given, size);
        options.size = sizeof(Options);
    }
    return options;
}

bool options_size_ok(std::uint32_t size) { return size >= sizeof(std::uint32_t); }

std::optional<Error> resolve_port(const std::string& given, std::string& path) {
    const auto resolved = krm::ports::resolve_ports({given});
    if (const auto* why = std::get_if<std::string>(&resolved)) return krm::make_error(Step::Connect, Cause::Usage, *why);
    path = std::get<std::vector<krm::ports::ResolvedPort>>(resolved).front().path;
    return std::nullopt;
}

// Switches to update mode and unlocks: what reading needs.
std::optional<Error> ready_to_read(krm_board& board) {
    if (krm::cancel_requested(&board.cancel))
        return krm::make_error(Step::EnterAndUnlock, Cause::Cancelled, "Cancelled before the board was touched.");
    return board.session.enter_and_unlock();
}

}  // namespace

extern "C" {

#define KRM_STRINGIFY_(x) #x
#define KRM_STRINGIFY(x) KRM_STRINGIFY_(x)

const char* krm_version(void) {
    return KRM_STRINGIFY(KRM4420_VERSION_MAJOR) "." KRM_STRINGIFY(KRM4420_VERSION_MINOR) "." KRM_STRINGIFY(
        KRM4420_VERSION_PATCH);
}

// ---------------------------------------------------------------- errors

void krm_error_free(krm_error* error) {
    if (error != &out_of_memory) delete error;
}

const char* krm_error_message(const krm_error* error) { return error ? error->error.message.c_str() : ""; }
const char* krm_error_step(const krm_error* error) { return error ? error->step_name.c_str() : ""; }
krm_cause krm_error_cause(const krm_error* error) {
    return error ? static_cast<krm_cause>(error->error.cause) : KRM_CAUSE_NONE;
}
const char* krm_error_cause_name(const krm_error* error) { return error ? error->cause_name.c_str() : "none"; }
int krm_error_status(const krm_error* error) { return error && error->error.status ? *error->error.status : -1; }
const char* krm_error_os_error(const krm_error* error) { return error ? error->error.os_error.c_str() : ""; }
int64_t krm_error_address(const krm_error* error) {
    return error && error->error.address ? static_cast<int64_t>(*error->error.address) : -1;
}
uint32_t krm_error_block(const krm_error* error) { return error && error->error.block ? *error->error.block : 0; }
uint32_t krm_error_corrupt_frames(const krm_error* error) { return error ? error->error.corrupt_frames : 0; }
int krm_error_export_code(const krm_error* error, int32_t* code) {
    if (error == nullptr || !error->error.export_code) return 0;
    if (code != nullptr) *code = *error->error.export_code;
    return 1;
}

// ---------------------------------------------------------------- images

static krm_error* adopt_image(std::variant<krm::Image, Error> loaded, krm_image** image) {
    if (auto* error = std::get_if<Error>(&loaded)) return make(std::move(*error));
    auto* made = new krm_image{std::move(std::get<krm::Image>(loaded)), {}};
    made->id = made->image.id();
    live_images.add(made);
    *image = made;
    return nullptr;
}

krm_error* krm_image_load(const char* path, krm_image** image) {
    return guarded(Step::Load, [&]() -> krm_error* {
        if (path == nullptr || image == nullptr) return usage(Step::Load, "The path or the image pointer is NULL.");
        return adopt_image(krm::Image::load(std::filesystem::u8path(path)), image);
    });
}

krm_error* krm_image_from_memory(const uint8_t* bytes, size_t size, krm_image** image) {
    return guarded(Step::Load, [&]() -> krm_error* {
        if ((bytes == nullptr && size != 0) || image == nullptr)
            return usage(Step::Load, "The bytes or the image pointer is NULL.");
        return adopt_image(krm::Image::from_bytes(std::span<const std::uint8_t>(bytes, size)), image);
    });
}

void krm_image_free(krm_image* image) {
    if (!is_image(image)) return;
    live_images.remove(image);
    delete image;
}

const char* krm_image_id(const krm_image* image) { return is_image(image) ? image->id.c_str() : ""; }
uint32_t krm_image_size(const krm_image* image) { return is_image(image) ? image->image.size() : 0; }
const char* krm_image_sha256(const krm_image* image) { return is_image(image) ? image->image.sha256().c_str() : ""; }

krm_error* krm_image_check(const krm_image* image, const char* expected_sha256) {
    return guarded(Step::CheckImage, [&]() -> krm_error* {
        if (!is_image(image)) return bad_image(Step::CheckImage, image);
        krm::ImageChecks checks;
        if (expected_sha256 != nullptr) checks.expected_sha256 = std::string(expected_sha256);
        if (auto failed = image->image.check(checks)) return make(std::move(*failed));
        return nullptr;
    });
}

// ---------------------------------------------------------------- boards

void krm_board_options_init(krm_board_options* options) {
    if (options == nullptr) return;
    *options = krm_board_options{};
    options->size = sizeof(krm_board_options);
    options->timeout_scale = 1.0;
}

krm_error* krm_board_open(const char* port, const krm_board_options* given, krm_board** board) {
    return guarded(Step::Connect, [&]() -> krm_error* {
        if (port == nullptr || board == nullptr) return usage(Step::Connect, "The port or the board pointer is NULL.");
        if (given != nullptr && !options_size_ok(given->size))
            return usage(Step::Connect, "The options' size is not set (call krm_board_options_init).");
        const krm_board_options options = options_from(given, krm_board_options_init);
        std::string path;
        if (auto refused = resolve_port(port, path)) return make(std::move(*refused));
        auto made = std::make_unique<krm_board>(krm::platform::os_port_opener(), timings_scaled(options.timeout_scale));
        krm::secrets::SecretFiles files;
        if (options.unlock_key != nullptr) {
            files.unlock_key_value.emplace();
            if (!krm::secrets::parse_hex(options.unlock_key, files.unlock_key_value->data(), files.unlock_key_value->size()))
                return usage(Step::Connect, "The unlock key is not 12 hex digits.");
        }
        if (options.unlock_key_file != nullptr) files.unlock_key = options.unlock_key_file;
        if (options.finish_pattern_file != nullptr) files.finish_pattern = options.finish_pattern_file;
        made->session.set_secret_files(std::move(files));
        if (auto refused = made->session.connect(path)) return make(std::move(*refused));
        made->port = path;
        live_boards.add(made.get());
        *board = made.release();
        return nullptr;
    });
}

void krm_board_close(krm_board* board) {
    if (!is_board(board)) return;
    live_boards.remove(board);
    try {
        board->session.disconnect();
    } catch (...) {
        // closing must not throw through C
    }
    delete board;
}

const char* krm_board_port(const krm_board* board) { return is_board(board) ? board->port.c_str() : ""; }

void krm_update_options_init(krm_update_options* options) {
    if (options == nullptr) return;
    *options = krm_update_options{};
    options->size = sizeof(krm_update_options);
    options->verify = 1;
}

krm_error* krm_board_update(krm_board* board, const krm_image* image, const krm_update_options* given,
                            krm_update_result* result) {
    return guarded(Step::EnterAndErase, [&]() -> krm_error* {
        if (!is_board(board)) return bad_board(Step::EnterAndErase, board);
        if (!is_image(image)) return bad_image(Step::EnterAndErase, image);
        if (given != nullptr && !options_size_ok(given->size))
            return usage(Step::EnterAndErase, "The options' size is not set (call krm_update_options_init).");
        if (result != nullptr && result->size < sizeof(krm_update_result))
            return usage(Step::EnterAndErase, "The result's size is not set to sizeof(krm_update_result).");
        const krm_update_options options = options_from(given, krm_update_options_init);
        if (options.retries < 0) return usage(Step::EnterAndErase, "retries must not be negative.");
        if (auto refused = image->image.check()) return make(std::move(*refused));

        RunningCall call(*board, Step::EnterAndErase);
        ProgressBridge bridge(call, options.progress, options.user);
        krm::UpdateOptions job;
        job.verify = options.verify != 0;
        job.retries = options.retries;
        job.skip_blank = options.skip_blank != 0;
        job.skip_if_same = options.skip_if_same != 0;
        if (options.backup_path != nullptr) job.backup = std::string(options.backup_path);
        board->session.image() = image->image.firmware();
        const krm::UpdateResult done = krm::UpdateJob(board->session, job, &bridge, &board->cancel).run();
        if (done.outcome == krm::Outcome::Failed || done.outcome == krm::Outcome::Cancelled) {
            Error error = done.error.value_or(krm::make_error(Step::None, Cause::Internal, "The update failed."));
            if (!done.where_left.empty() && error.detail.empty()) error.detail = done.where_left;
            return make(std::move(error));
        }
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

krm_error* krm_board_verify(krm_board* board, const krm_image* image, int* equal, uint32_t* first_difference) {
    return guarded(Step::Compare, [&]() -> krm_error* {
        if (!is_board(board)) return bad_board(Step::Compare, board);
        if (!is_image(image)) return bad_image(Step::Compare, image);
        if (equal == nullptr) return usage(Step::Compare, "The equal pointer is NULL.");
        RunningCall call(*board, Step::EnterAndUnlock);
        if (auto refused = ready_to_read(*board)) return make(std::move(*refused));
        call.set(Step::Read, 0, image->image.size(), 0);
        krm::ReadOptions read;
        read.cancel = &board->cancel;
        read.progress = [&](std::uint64_t done, std::uint64_t total) {
            call.set(Step::Read, done, total, total ? static_cast<int>(done * 100 / total) : 0);
        };
        auto compared = board->session.compare(image->image.bytes(), read);
        if (auto* error = std::get_if<Error>(&compared)) return make(std::move(*error));
        const krm::Comparison& comparison = std::get<krm::Comparison>(compared);
        *equal = comparison.equal() ? 1 : 0;
        if (first_difference != nullptr && comparison.first_difference) *first_difference = *comparison.first_difference;
        return nullptr;
    });
}

krm_error* krm_board_read(krm_board* board, uint32_t length, krm_progress_fn progress, void* user, uint8_t** data,
                          size_t* size) {
    return guarded(Step::Read, [&]() -> krm_error* {
        if (!is_board(board)) return bad_board(Step::Read, board);
        if (data == nullptr || size == nullptr) return usage(Step::Read, "The data or size pointer is NULL.");
        RunningCall call(*board, Step::EnterAndUnlock);
        if (auto refused = ready_to_read(*board)) return make(std::move(*refused));
        krm::ReadOptions read;
        read.cancel = &board->cancel;
        read.progress = [&](std::uint64_t done, std::uint64_t total) {
            call.set(Step::Read, done, total, total ? static_cast<int>(done * 100 / total) : 0);
            if (progress != nullptr) progress(user, "read", done, total);
        };
        auto id = board->session.read_id_block(read);
        if (auto* error = std::get_if<Error>(&id)) return make(std::move(*error));
        krm::Bytes application;
        const auto sink = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
            application.insert(application.end(), piece.begin(), piece.end());
            return std::nullopt;
        };
        if (auto failed = board->session.read_flash(krm::protocol::kApplicationAddress, length, sink, read))
            return make(std::move(*failed));
        const krm::Bytes layout = krm::image_layout(std::get<krm::IdBlock>(id), application);
        auto* out = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(layout.size(), 1)));
        if (out == nullptr) throw std::bad_alloc();
        std::memcpy(out, layout.data(), layout.size());
        *data = out;
        *size = layout.size();
        return nullptr;
    });
}

void krm_free(void* memory) { std::free(memory); }

krm_error* krm_board_info(krm_board* board, krm_info** info) {
    return guarded(Step::Info, [&]() -> krm_error* {
        if (!is_board(board)) return bad_board(Step::Info, board);
        if (info == nullptr) return usage(Step::Info, "The info pointer is NULL.");
        RunningCall call(*board, Step::Info);
        auto asked = board->session.info();
        if (auto* error = std::get_if<Error>(&asked)) return make(std::move(*error));
        *info = new krm_info{std::move(std::get<krm::DeviceInfo>(asked))};
        return nullptr;
    });
}

void krm_info_free(krm_info* info) { delete info; }
int krm_info_mode(const krm_info* info) { return info && info->info.mode ? *info->info.mode : -1; }
const char* krm_info_field(const krm_info* info, int field) {
    if (info == nullptr || !info->info.record || field < 0 || field >= 5) return "";
    return (*info->info.record)[static_cast<std::size_t>(field)].c_str();
}
const char* krm_info_text(const krm_info* info) {
    return info && info->info.text ? info->info.text->c_str() : "";
}
int krm_info_finished(const krm_info* info) {
    if (info == nullptr || !info->info.finish_status) return -1;
    return *info->info.finish_status == krm::kFinishedStatus ? 1 : 0;
}

krm_error* krm_board_reboot(krm_board* board) {
    return guarded(Step::Reboot, [&]() -> krm_error* {
        if (!is_board(board)) return bad_board(Step::Reboot, board);
        RunningCall call(*board, Step::Reboot);
        if (auto failed = board->session.restart()) return make(std::move(*failed));
        return nullptr;
    });
}

void krm_board_cancel(krm_board* board) {
    if (is_board(board)) board->cancel.cancel();
}

int krm_board_progress(const krm_board* board, krm_progress* progress) {
    if (!is_board(board) || progress == nullptr || progress->size < sizeof(krm_progress)) return 0;
    ProgressState now;
    {
        const std::lock_guard lock(board->progress_mutex);
        now = board->progress;
    }
    progress->running = now.running ? 1 : 0;
    const std::string_view name = now.step == Step::None ? std::string_view() : krm::step_name(now.step);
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
    return guarded(Step::None, [&]() -> krm_error* {
        if (list == nullptr) return usage(Step::None, "The list pointer is NULL.");
        *list = new krm_port_list{krm::ports::list_ports()};
        return nullptr;
    });
}

void krm_port_list_free(krm_port_list* list) { delete list; }
size_t krm_port_list_count(const krm_port_list* list) { return list ? list->ports.size() : 0; }

static const krm::ports::PortInfo* port_at(const krm_port_list* list, size_t index) {
    return list != nullptr && index < list->ports.size() ? &list->ports[index] : nullptr;
}

const char* krm_port_path(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port ? port->path.c_str() : nullptr;
}
const char* krm_port_stable_path(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port ? port->stable_path.c_str() : "";
}
int krm_port_usb_vid(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port && port->usb.vid ? *port->usb.vid : -1;
}
int krm_port_usb_pid(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port && port->usb.pid ? *port->usb.pid : -1;
}
const char* krm_port_usb_serial(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port ? port->usb.serial.c_str() : "";
}
const char* krm_port_manufacturer(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port ? port->manufacturer.c_str() : "";
}
const char* krm_port_product(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port ? port->product.c_str() : "";
}
int krm_port_latency_timer_ms(const krm_port_list* list, size_t index) {
    const auto* port = port_at(list, index);
    return port && port->latency_timer_ms ? *port->latency_timer_ms : -1;
}

}  // extern "C"
