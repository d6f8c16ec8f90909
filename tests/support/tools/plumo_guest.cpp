// The test guests for shell scripts (the end-to-end host, the demo): the same definition and
// the same frames the C++ tests use.
//
//   plumo-guest xml NAME [MAC/DEVICE ...]         prints the definition of guest NAME
//   plumo-guest frames DEVICE DST_MAC COUNT SIZE  writes COUNT frames of SIZE bytes into DEVICE
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "guests.hpp"

namespace {

int usage() {
    std::fputs(
        "usage: plumo-guest xml NAME [MAC/DEVICE ...]\n"
        "       plumo-guest frames DEVICE DST_MAC COUNT SIZE\n",
        stderr);
    return 2;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "plumo-guest: %s\n", what.c_str());
    return 1;
}

bool number(std::string_view text, long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "xml") {
        std::vector<plumo::testing::GuestNic> nics;
        for (size_t i = 2; i < args.size(); ++i) {
            size_t slash = args[i].find('/');
            if (slash == std::string::npos) return fail("not MAC/DEVICE: " + args[i]);
            nics.push_back({args[i].substr(0, slash), args[i].substr(slash + 1)});
        }
        std::printf("%s\n", plumo::testing::guest_xml(args[1], nics).c_str());
        return 0;
    }
    if (args.size() == 5 && args[0] == "frames") {
        long count = 0, size = 0;
        if (!number(args[3], count) || !number(args[4], size)) {
            return fail("COUNT and SIZE must be numbers");
        }
        auto failed = plumo::testing::send_frames(args[1], args[2], count, size);
        return failed ? fail(*failed) : 0;
    }
    return usage();
}
