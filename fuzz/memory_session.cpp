#include "memory_session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "memory_port.h"

namespace krm::fuzz {
namespace {

struct Setup {
    std::shared_ptr<platform::MemoryLine> line;
    std::unique_ptr<Session> session;

    Setup() {
        auto opener = std::make_unique<platform::MemoryPortOpener>();
        line = opener->add("fuzz");
        // A read finds the fed bytes or nothing at once: no input is coming
        // but what the target feeds, and waiting for it would only slow the
        // fuzzer down.
        line->set_read_timeout(std::chrono::milliseconds(0));
        session = std::make_unique<Session>(std::move(opener));
        if (session->connect("fuzz")) {
            std::fprintf(stderr, "cannot connect to the in-memory line\n");
            std::abort();
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

}  // namespace

Session& session() {
    return *setup().session;
}

void port_feed(const std::uint8_t* data, std::size_t length) {
    setup().line->send_to_host(data, length);
}

void port_on_write(std::function<void(const std::uint8_t*, std::size_t)> hook) {
    setup().line->on_host_write(std::move(hook));
}

bool port_wait_drained(std::chrono::milliseconds limit) {
    return setup().line->wait_until_drained(limit);
}

}  // namespace krm::fuzz
