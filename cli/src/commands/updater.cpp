/*
 * Takes one board through a firmware update and turns the result into an exit code and texts. On
 * the console path the image is loaded and checked, its firmware is put into the session, and
 * update_board then connects, runs the library's job and disconnects. Refusals travel as Failure
 * values, and an UpdateOutcome collects step times, messages and the exit code for the caller.
 * update_board does not load an image itself: the session must hold one before it is called.
 */
#include "updater.h"

#include <string_view>
#include <vector>

#include "board_events.h"
#include "device_secrets.h"
#include "file.h"
#include "format.h"
#include "krm4420/update.h"
#include "port_names.h"
#include "steps.h"
#include "update_failure.h"
#include "utility_texts.h"

namespace krm::cli {
namespace {

// Why the image could not be loaded, as the dialog says it: the loader's
// result where the loader refused the file, else the reader's own words
// (a text file's faulty line, say).
Failure load_failure(const std::string& path, const Error& error) {
    Failure f{ExitCode::Load, utility::text::kLoadFailed, std::nullopt, 0, {}, {}, error};
    if (!error.export_code) {
        f.details.push_back(error.message);
        return f;
    }
    f.call = Export::LoadBinFile;
    f.code = *error.export_code;
    f.details.push_back("file: " + path);
    // The loader's code does not say why the system refused the file, so the platform is asked; an
    // empty answer adds no hint.
    const std::string why = krm::platform::why_file_cannot_be_opened(path);
    if (!why.empty()) f.hints.push_back(path + ": " + why);
    return f;
}

// The image's refusal by the library's checks, with what the updater does
// about it. The library's reason is shown a clause a line.
Failure check_failure(const RunOptions& options, const Image& image, const Error& error) {
    // A hash mismatch has its own exit code and no dialog text; the other refusals share WrongId.
    if (error.step == Step::CheckHash) {
        Failure f{ExitCode::ImageMismatch, {}, std::nullopt, 0, {}, {}, error};
        f.details.push_back("the image's SHA-256 (of its raw layout) is " + image.sha256());
        f.details.push_back("--expect-sha256 asks for " + options.expect_sha256.value_or(""));
        f.hints.push_back("this is not the image that was released; the board was not touched");
        return f;
    }
    Failure f{ExitCode::WrongId, utility::text::kNotCorrectFile, std::nullopt, 0, {}, {}, error};
    // The reason is cut at its last "; ": "a; b; c" gives the detail "a; b". The rest, "c", is
    // shown only for an image without an accepted ID; otherwise the text below takes its place.
    const std::size_t clause = error.message.rfind("; ");
    f.details.push_back(error.message.substr(0, clause));
    if (!image.has_accepted_id()) {
        f.details.push_back(error.message.substr(clause + 2) + "; refusing to write this file");
    } else {
        // Refused here, not by the programming pass: that only starts after
        // the erase, and the board's firmware would be gone for nothing.
        f.details.push_back(
            "a KRM4420 image holds its application from offset 0x10000 on; refusing to erase the "
            "board for it");
    }
    return f;
}

// Size and rate cover the writing pass alone, while total_seconds comes from update_board and
// includes connecting. The verify part appears only once the check pass is Done, so a run without
// a read-back does not claim one.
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
    // A backup series puts the board's serial into the file name, so the device is asked even when
    // no report wants its texts; update_board then drops the answer again.
    job.ask_device_info = options.collect_device_info || (options.backup_path && options.backup_series);
    return job;
}

// What the job came to, as the updater reports it.
void take_result(UpdateOutcome& outcome, const UpdateResult& result, const FailureContext& context) {
    // Added to what is already there: update_board has recorded the connect time before this, and
    // steps that share a report name are summed.
    for (const auto& [step, seconds] : result.steps) add_step_time(outcome.steps, report_name(step), seconds);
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
            // Starts with "; " because run_update appends it directly to the word "interrupted".
            outcome.interrupted_note = result.where_left.empty() ? std::string() : "; " + result.where_left;
            break;
        case Outcome::Failed:
            // A Failed result has to carry its error, which is dereferenced here. The failure's
            // exit code is copied so that outcome.exit holds for each kind of result.
            outcome.failure = update_failure(*result.error, context);
            outcome.exit = outcome.failure->exit;
            break;
    }
}

}  // namespace

// Keeps one entry per name, in the order the names first came. A step timed at 1.5 s and later at
// 0.5 s ends as one entry of 2.0 s, in its first place.
void add_step_time(StepTimes& times, std::string_view step, double seconds) {
    for (auto& [name, total] : times) {
        if (name == step) {
            total += seconds;
            return;
        }
    }
    times.emplace_back(std::string(step), seconds);
}

ImageFacts image_facts(const Image& image) {
    ImageFacts facts;
    facts.path = image.name();
    facts.format = image.format_name();
    facts.id = image.id();
    facts.size = image.size();
    facts.app_bytes = image.application_bytes();
    facts.blocks = image.blocks();
    facts.sha256 = image.sha256();
    return facts;
}

// The caller must look for the Failure alternative before it takes the Image. The checks need a
// loaded image, so a file that does not load is reported by load_failure and never reaches them.
std::variant<Image, Failure> prepare_image(const RunOptions& options) {
    auto loaded = Image::load(options.image_path);
    if (const auto* error = std::get_if<Error>(&loaded)) return load_failure(options.image_path, *error);
    const Image& image = std::get<Image>(loaded);
    ImageChecks checks;
    checks.expected_sha256 = options.expect_sha256;
    if (auto refused = image.check(checks)) return check_failure(options, image, *refused);
    return image;
}

UpdateOutcome update_board(const RunOptions& options, const ImageFacts& image, Session& session,
                           BoardObserver& observer, const std::function<bool()>& interrupted) {
    UpdateOutcome outcome;
    // This name is for messages only; connect below gets the option itself, or an empty string
    // when no port was given.
    const std::string port = options.port ? *options.port : port_names::configured_port();
    const auto started = Clock::now();

    const auto connect_started = Clock::now();
    const auto refused = session.connect(options.port.value_or(""));
    // Recorded before the refusal is looked at, so a failed connect shows its time as well.
    add_step_time(outcome.steps, report_name(Step::Connect),
                  std::chrono::duration<double>(Clock::now() - connect_started).count());
    if (refused) {
        outcome.failure = connect_failure(*refused, session.connect_error(), port, options.port.has_value());
        outcome.exit = outcome.failure->exit;
    } else {
        // Shared by the events, which also get the interrupted callback, and the job, which stops
        // by it. Declared first, it outlives both.
        CancelToken cancel;
        BoardEvents events(observer, image.blocks, options.backup_path ? "backup" : "compare", interrupted, cancel);
        const UpdateResult result = UpdateJob(session, job_options(options), &events, &cancel).run();
        // Built after the run because where_left, the state the board was left in, is known only
        // then.
        FailureContext context{port, options.retries, image.size, image.blocks, result.where_left};
        take_result(outcome, result, context);
        if (!options.collect_device_info) outcome.device.reset();
    }
    // Taken before the disconnect, so the total leaves that out. The disconnect follows a refused
    // connect as well as a finished job.
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    session.disconnect();
    return outcome;
}

ExitCode run_update(const RunOptions& options, Session& session, Console& console) {
    // Silent drops the header and the closing lines on the standard stream; warnings, failures and
    // the interrupted note still go to err.
    const bool quiet = options.style == ProgressStyle::Silent;
    // Reports are wrapped to a terminal's width, and kept one item a line elsewhere.
    const int width = console.info.err_is_terminal ? (console.info.columns > 0 ? console.info.columns : 80) : 0;

    // The image first: a wrong file is refused before the device is touched.
    const auto prepared = prepare_image(options);
    if (const auto* failure = std::get_if<Failure>(&prepared)) {
        print_failure(console.err, *failure, width);
        return failure->exit;
    }
    // Has to come before update_board, whose job takes the firmware from the session.
    session.image() = std::get<Image>(prepared).firmware();
    const ImageFacts image = image_facts(std::get<Image>(prepared));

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
        // The display lives in this block alone: it is closed, its model is copied for the
        // summary, and it is destroyed before anything below prints.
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
        // A board that was already up to date had nothing written, so it gets no size, rate or
        // count of blank blocks.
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
