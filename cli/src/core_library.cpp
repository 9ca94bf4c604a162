/*
 * Adapts a Session to the interface the updater drives. The update, check and reboot steps go to
 * the session's passes and return their codes unchanged, while image loading and viewing go to its
 * image. Since both work on the one session held by reference, state carries over from call to
 * call, and the session must outlive this object.
 */
#include "core_library.h"

#include "krm4420_version.h"
#include "protocol.h"

namespace krm::cli {

CoreLibrary::CoreLibrary(Session& session, std::string port) : session_(session), port_(std::move(port)) {}

void CoreLibrary::get_dll_version(std::int32_t* major, std::int32_t* minor) {
    // Needs both pointers: with one null, neither number is written.
    if (major == nullptr || minor == nullptr) return;
    *major = KRM4420_VERSION_MAJOR;
    *minor = KRM4420_VERSION_MINOR;
}
std::int32_t CoreLibrary::connect() {
    return session_.connect(port_);
}
void CoreLibrary::disconnect() {
    session_.disconnect();
}
std::int32_t CoreLibrary::load_bin_file(const char* path, char* id, std::uint32_t capacity) {
    return session_.image().load(path, id, capacity);
}
std::int32_t CoreLibrary::enter_update_mode_and_erase_flash() {
    return session_.passes().enter_update_mode_and_erase_flash();
}
std::int32_t CoreLibrary::start() {
    return session_.passes().start_update();
}
std::int32_t CoreLibrary::do_update() {
    return session_.passes().do_update();
}
std::int32_t CoreLibrary::is_update_finish(std::int32_t* percent) {
    return session_.passes().is_update_finish(percent);
}
std::int32_t CoreLibrary::check_start() {
    return session_.passes().start_check();
}
std::int32_t CoreLibrary::do_check() {
    return session_.passes().do_check();
}
std::int32_t CoreLibrary::is_check_finish(std::int32_t* percent) {
    return session_.passes().is_check_finish(percent);
}
std::int32_t CoreLibrary::finish() {
    return session_.passes().finish();
}
std::int32_t CoreLibrary::reboot() {
    return session_.passes().reboot();
}

void CoreLibrary::discard_late_answers() {
    session_.discard_late_answers();
}

std::int32_t CoreLibrary::check_id_block() {
    return session_.passes().check_id_block();
}

std::int32_t CoreLibrary::load_image_bytes(const std::vector<std::uint8_t>& bytes, char* id, std::uint32_t capacity) {
    const std::int32_t loaded = session_.image().load_bytes(bytes);
    // A failed load leaves id untouched. Testing capacity for 0 here also keeps capacity - 1 below
    // from wrapping round to a huge count.
    if (loaded != FirmwareImage::kLoaded || id == nullptr || capacity == 0) return loaded;
    // The ID string as the file loader hands it out: up to 8 bytes from the
    // ID block, NULs included, then a terminator.
    std::uint32_t n = 0;
    if (bytes.size() > protocol::kIdBlockOffset + protocol::kIdLength) {
        // One place is kept for the terminator: a capacity of 5 takes 4 ID bytes and puts the NUL
        // at id[4]. An image too short for the ID leaves n at 0, so id becomes an empty string.
        for (; n < protocol::kIdLength && n < capacity - 1; ++n) id[n] = static_cast<char>(bytes[protocol::kIdBlockOffset + n]);
    }
    id[n] = '\0';
    return loaded;
}

std::span<const std::uint8_t> CoreLibrary::image_view() {
    return session_.image().bytes();
}

FailureFacts CoreLibrary::failure_facts() {
    const SerialLink::Trouble trouble = session_.port_trouble();
    FailureFacts facts;
    // Tells these facts from the default FailureFacts, whose empty errors mean that nothing was
    // recorded.
    facts.known = true;
    facts.write = trouble.write;
    facts.read = trouble.read;
    facts.connect = session_.connect_error();
    // Belongs to the latest transaction, so ask for the facts before sending another command.
    facts.last_command_result = session_.commands().last_transaction().result;
    return facts;
}

}  // namespace krm::cli
