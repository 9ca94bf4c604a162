#include "updater.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "board_events.h"
#include "device_secrets.h"
#include "file.h"
#include "format.h"
#include "image_input.h"
#include "krm4420/update.h"
#include "main_dialog_core.h"
#include "port_names.h"
#include "protocol.h"
#include "sha256.h"
#include "update_failure.h"
#include "utility_texts.h"

namespace krm::cli {
namespace {

constexpr std::int32_t kSuccess = 1;
constexpr std::uint32_t kIdCapacity = utility::MainDialogCore::kIdCapacity;
constexpr std::uint64_t kLoaderAreaSize = protocol::kLoaderAreaSize;
constexpr std::uint32_t kBlockSize = protocol::kBlockSize;

// Two hex strings that spell the same number, whatever the letters' case.
bool same_hex(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string printable_id(const char* id) {
    std::string text;
    for (std::uint32_t i = 0; i < kIdCapacity && id[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        text += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    return text;
}

// Holds an image made from a converted file (Intel HEX, S-record) and copies
// its ID into id as the file loader does: up to 8 bytes from the ID block,
// NULs included, then a terminator.
std::int32_t load_converted(Session& session, const std::vector<std::uint8_t>& bytes, char* id) {
    const std::int32_t loaded = session.image().load_bytes(bytes);
    if (loaded != FirmwareImage::kLoaded) return loaded;
    std::uint32_t n = 0;
    if (bytes.size() > protocol::kIdBlockOffset + protocol::kIdLength)
        for (; n < protocol::kIdLength && n < kIdCapacity - 1; ++n)
            id[n] = static_cast<char>(bytes[protocol::kIdBlockOffset + n]);
    id[n] = '\0';
    return loaded;
}

// A failure of the image's load or checks, with the Error it comes to.
Failure image_failure(ExitCode exit, std::string_view message, std::optional<Export> call, std::int32_t code,
                      Error error) {
    return Failure{exit, message, call, code, {}, {}, std::move(error)};
}

Failure load_failure(const RunOptions& options, std::int32_t loaded) {
    Failure f = image_failure(ExitCode::Load, utility::text::kLoadFailed, Export::LoadBinFile, loaded,
                              make_error(Step::Load, Cause::File, "the image could not be loaded"));
    f.details.push_back("file: " + options.image_path);
    const std::string why = krm::platform::why_file_cannot_be_opened(options.image_path);
    if (!why.empty()) f.hints.push_back(options.image_path + ": " + why);
    return f;
}

std::string summary_line(const ProgressModel& model, double total_seconds) {
    const auto now = Clock::now();
    std::string line = "Wrote " + format_size(model.update.total_bytes) + " in " +
                       format_duration(model.update.seconds(now)) + " (" +
                       format_rate(model.update.bytes_per_second(now)) + ")";
    if (model.check.state == PassStats::State::Done) {
        line += ", verified in " + format_duration(model.check.seconds(now));
    }
    line += "; total " + format_duration(total_seconds) + ".";
    return line;
}

UpdateOptions job_options(const RunOptions& options) {
    UpdateOptions job;
    job.verify = options.verify;
    job.retries = options.retries;
    job.skip_blank = options.skip_blank;
    job.skip_if_same = options.skip_if_same;
    job.backup = options.backup_path;
    job.backup_series = options.backup_series;
    job.ask_device_info = options.collect_device_info || (options.backup_path && options.backup_series);
    return job;
}

// What the job came to, as the updater reports it.
void take_result(UpdateOutcome& outcome, const UpdateResult& result, const FailureContext& context) {
    for (const auto& [step, seconds] : result.steps) add_step_time(outcome.steps, step_name(step), seconds);
    outcome.retries_used = result.retries_used;
    outcome.blocks_skipped = result.blocks_skipped;
    outcome.backup_file = result.backup_file;
    if (result.device) outcome.device = result.device;
    switch (result.outcome) {
        case Outcome::Passed:
            outcome.exit = ExitCode::Success;
            outcome.end_message = utility::text::kUpdateFinished;
            break;
        case Outcome::UpToDate:
            outcome.exit = ExitCode::Success;
            outcome.up_to_date = true;
            outcome.end_message =
                "already up to date: the board holds this image (ID and application area), reports it finished "
                "and restarts";
            break;
        case Outcome::Cancelled:
            outcome.exit = ExitCode::Interrupted;
            outcome.interrupted = true;
            outcome.interrupted_note = result.where_left.empty() ? std::string() : "; " + result.where_left;
            break;
        case Outcome::Failed:
            outcome.failure = update_failure(*result.error, context);
            outcome.exit = outcome.failure->exit;
            break;
    }
}

}  // namespace

void add_step_time(StepTimes& times, std::string_view step, double seconds) {
    for (auto& [name, total] : times) {
        if (name == step) {
            total += seconds;
            return;
        }
    }
    times.emplace_back(std::string(step), seconds);
}

std::variant<ImageFacts, Failure> prepare_image(const RunOptions& options, Session& session) {
    ImageFacts facts;
    facts.path = options.image_path;

    // Intel HEX and S-record files are turned into the raw layout here;
    // anything else is a raw image for the library's own loader.
    const auto input = read_image_input(options.image_path);
    if (const auto* error = std::get_if<ImageInputError>(&input)) {
        Failure f = image_failure(ExitCode::Load, utility::text::kLoadFailed, std::nullopt, 0,
                                  make_error(Step::Load, Cause::File, error->message));
        f.details.push_back(error->message);
        return f;
    }
    const auto& converted = std::get<ImageInput>(input);
    facts.format = std::string(format_name(converted.format));

    char id[kIdCapacity] = {};
    const std::int32_t loaded = converted.format == formats::Format::Raw
                                    ? session.image().load(options.image_path.c_str(), id, kIdCapacity)
                                    : load_converted(session, converted.raw, id);
    if (loaded != kSuccess) return load_failure(options, loaded);

    const auto held = session.image().bytes();
    facts.size = held.size();
    facts.sha256 = sha256_hex(held);
    facts.id = printable_id(id);
    if (!utility::is_accepted_image_id(id, kIdCapacity)) {
        Failure f = image_failure(ExitCode::WrongId, utility::text::kNotCorrectFile, std::nullopt, 0,
                                  make_error(Step::CheckImage, Cause::Usage, "not a KRM4420 image"));
        if (id[0] == '\0' && facts.size <= 0xFFE8) {
            f.details.push_back(options.image_path + " is " + std::to_string(facts.size) +
                                " bytes, too short to hold an ID at offset 0xFFE0");
        } else {
            f.details.push_back(options.image_path + " has the ID \"" + facts.id + "\" at offset 0xFFE0");
        }
        f.details.push_back("a KRM4420 image's ID begins with \"KR442\"; refusing to write this file");
        return f;
    }
    if (facts.size <= kLoaderAreaSize) {
        // Refused here, not by the programming pass: that only starts after
        // the erase, and the board's firmware would be gone for nothing.
        Failure f = image_failure(ExitCode::WrongId, utility::text::kNotCorrectFile, std::nullopt, 0,
                                  make_error(Step::CheckImage, Cause::Usage, "not a KRM4420 image"));
        f.details.push_back(options.image_path + " is " + std::to_string(facts.size) +
                            " bytes: it ends within the 0x10000-byte loader area and holds no application");
        f.details.push_back(
            "a KRM4420 image holds its application from offset 0x10000 on; refusing to erase the "
            "board for it");
        return f;
    }
    if (options.expect_sha256 && !facts.sha256.empty() && !same_hex(*options.expect_sha256, facts.sha256)) {
        Failure f = image_failure(ExitCode::ImageMismatch, {}, std::nullopt, 0,
                                  make_error(Step::CheckHash, Cause::Usage, "the image is not the one expected"));
        f.details.push_back("the image's SHA-256 (of its raw layout) is " + facts.sha256);
        f.details.push_back("--expect-sha256 asks for " + *options.expect_sha256);
        f.hints.push_back("this is not the image that was released; the board was not touched");
        return f;
    }
    facts.app_bytes = facts.size - kLoaderAreaSize;
    facts.blocks = static_cast<std::uint32_t>((facts.app_bytes + kBlockSize - 1) / kBlockSize);
    return facts;
}

UpdateOutcome update_board(const RunOptions& options, const ImageFacts& image, Session& session,
                           BoardObserver& observer, const std::function<bool()>& interrupted) {
    UpdateOutcome outcome;
    const std::string port = options.port ? *options.port : port_names::configured_port();
    const auto started = Clock::now();

    const auto connect_started = Clock::now();
    const auto refused = session.connect(options.port.value_or(""));
    add_step_time(outcome.steps, "connect", std::chrono::duration<double>(Clock::now() - connect_started).count());
    if (refused) {
        outcome.failure = connect_failure(*refused, session.connect_error(), port, options.port.has_value());
        outcome.exit = outcome.failure->exit;
    } else {
        CancelToken cancel;
        BoardEvents events(observer, image.blocks, options.backup_path ? "backup" : "compare", interrupted, cancel);
        const UpdateResult result = UpdateJob(session, job_options(options), &events, &cancel).run();
        FailureContext context{port, options.retries, image.size, image.blocks, result.where_left};
        take_result(outcome, result, context);
        if (!options.collect_device_info) outcome.device.reset();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    session.disconnect();
    return outcome;
}

ExitCode run_update(const RunOptions& options, Session& session, Console& console) {
    const bool quiet = options.style == ProgressStyle::Silent;
    // Reports are wrapped to a terminal's width, and kept one item a line elsewhere.
    const int width = console.info.err_is_terminal ? (console.info.columns > 0 ? console.info.columns : 80) : 0;

    // The image first: a wrong file is refused before the device is touched.
    const auto prepared = prepare_image(options, session);
    if (const auto* failure = std::get_if<Failure>(&prepared)) {
        print_failure(console.err, *failure, width);
        return failure->exit;
    }
    const ImageFacts& image = std::get<ImageFacts>(prepared);

    const std::string port = options.port ? *options.port : port_names::configured_port();
    if (secrets::unlock_key_source() == secrets::KeySource::EnvironmentIgnored) {
        console.err << wrap(std::string(kProgramName) +
                                ": warning: KRM4420_UNLOCK_KEY is set but is not exactly 12 hex digits; it is ignored "
                                "and the built-in key is used",
                            width, 2)
                    << '\n'
                    << std::flush;
    }
    if (!quiet) {
        console.out << "Image   " << options.image_path << " (ID " << image.id << ", " << format_size(image.app_bytes)
                    << " application)\n"
                    << "Port    " << port << '\n'
                    << std::flush;
    }

    UpdateOutcome outcome;
    ProgressModel final_model;
    {
        Progress progress(options.style, options.verify, console.out, console.err, console.info);
        outcome = update_board(options, image, session, progress, console.interrupted);
        progress.close();
        final_model = progress.model();
    }

    if (outcome.interrupted) {
        console.err << wrap(std::string(kProgramName) + ": interrupted" + outcome.interrupted_note, width, 2) << '\n'
                    << std::flush;
        return ExitCode::Interrupted;
    }
    if (outcome.failure) {
        print_failure(console.err, *outcome.failure, width);
        return outcome.failure->exit;
    }
    if (!quiet) {
        console.out << outcome.end_message << '\n';
        if (!outcome.up_to_date) {
            console.out << summary_line(final_model, outcome.seconds);
            if (outcome.blocks_skipped > 0)
                console.out << " " << outcome.blocks_skipped << " blank blocks were not written (they stay erased).";
            console.out << '\n';
        }
        console.out << std::flush;
    }
    return ExitCode::Success;
}

}  // namespace krm::cli
