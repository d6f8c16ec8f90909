// The packaged unit: how exposed systemd rates it.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "unit_file.hpp"

namespace plumo::contrib {
namespace {

using plumo::testing::ProcessResult;
using plumo::testing::run_process;

TEST(Unit, SystemdRatesItsExposureFiveOrBelow) {
    ProcessResult r = run_process(
        {"systemd-analyze", "security", "--offline=true", "--threshold=50", SOURCE_UNIT});
    const std::string prefix = "Overall exposure level for plumo-exporter.service: ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const size_t from = at + prefix.size();
    const std::string rating = r.out.substr(from, r.out.find('\n', from) - from);
    EXPECT_EQ(r.exit_status, 0) << rating << "\n" << r.out;
    EXPECT_LE(std::stod(rating), 5.0) << rating;
}

}  // namespace
}  // namespace plumo::contrib
