#include "tools/program.h"

#include <cstdio>
#include <cstdlib>

#include "client/fdb.h"
#include "tools/log.h"

namespace korvel::program {

void fatal(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

int run(int argc, char** argv, const Startup& startup, const Prepare& prepare) {
    if (startup.install_logger && !log::install()) fatal("Unable to install global subscriber");

    text::Options args(std::vector<std::string>(argv + 1, argv + argc));
    auto prepared = prepare(args);
    if (const int* status = std::get_if<int>(&prepared)) return *status;

    fdb::Network network;
    if (auto started = network.start(); !started) {
        fatal("cannot start the FoundationDB client network: " + started.error().message());
    }

    Outcome outcome = std::get<MainTask>(prepared)();

    if (auto stopped = network.stop(); !stopped) {
        std::fprintf(stderr, "failed to stop network: %s\n", stopped.error().message().c_str());
        std::fflush(stderr);
        std::abort();
    }

    std::fflush(stdout);
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().debug.c_str());
        return 1;
    }
    return *outcome;
}

}  // namespace korvel::program
