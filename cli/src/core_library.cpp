#include "core_library.h"

#include <chrono>

#include "commands.h"
#include "firmware_image.h"
#include "library_version.h"
#include "serial_link.h"
#include "update_passes.h"

namespace krm::cli {
namespace {

using namespace std::chrono_literals;

// A late answer comes within a fraction of a second of its time-out; one
// that has not come after the line has been quiet this long is not coming.
// A line that never falls quiet (noise) is given up on after the limit.
constexpr auto kQuietBeforeRetry = 500ms;
constexpr auto kQuietLimit = 5000ms;

}  // namespace

void CoreLibrary::get_dll_version(std::int32_t* major, std::int32_t* minor) {
    if (major == nullptr || minor == nullptr) return;
    *major = kLibraryMajor;
    *minor = kLibraryMinor;
}
std::int32_t CoreLibrary::connect() {
    return link::connect();
}
void CoreLibrary::disconnect() {
    link::disconnect();
    image::release();
}
std::int32_t CoreLibrary::load_bin_file(const char* path, char* id, std::uint32_t capacity) {
    return image::load(path, id, capacity);
}
std::int32_t CoreLibrary::enter_update_mode_and_erase_flash() {
    return passes::enter_update_mode_and_erase_flash();
}
std::int32_t CoreLibrary::start() {
    return passes::start_update();
}
std::int32_t CoreLibrary::do_update() {
    return passes::do_update();
}
std::int32_t CoreLibrary::is_update_finish(std::int32_t* percent) {
    return passes::is_update_finish(percent);
}
std::int32_t CoreLibrary::check_start() {
    return passes::start_check();
}
std::int32_t CoreLibrary::do_check() {
    return passes::do_check();
}
std::int32_t CoreLibrary::is_check_finish(std::int32_t* percent) {
    return passes::is_check_finish(percent);
}
std::int32_t CoreLibrary::finish() {
    return passes::finish();
}
std::int32_t CoreLibrary::reboot() {
    return passes::reboot();
}

void CoreLibrary::discard_late_answers() {
    link::wait_for_quiet(kQuietBeforeRetry, kQuietLimit);
    commands::forget_answers();
}

std::int32_t CoreLibrary::check_id_block() {
    return passes::check_id_block();
}

utility::FailureFacts CoreLibrary::failure_facts() {
    const link::PortTrouble trouble = link::port_trouble();
    utility::FailureFacts facts;
    facts.known = true;
    facts.write_error = trouble.write_error;
    facts.read_error = trouble.read_error;
    if (trouble.write_error != 0) facts.write_error_text = platform::describe_os_error(trouble.write_error);
    if (trouble.read_error != 0) facts.read_error_text = platform::describe_os_error(trouble.read_error);
    facts.last_command_result = commands::last_transaction().result;
    return facts;
}

}  // namespace krm::cli
