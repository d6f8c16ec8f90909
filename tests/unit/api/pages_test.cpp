#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/handlers/pages.hpp"
#include "support.hpp"

namespace plumo::api::handlers {
namespace {

TEST(LoadPage, KeepsTheFileByteForByte) {
    testing::TempDir dir;
    const std::string text = "  <p>\r\n\tçà 日本</p>\n\n";
    testing::write_file(dir.path() / "page.html", text);
    EXPECT_EQ(*load_page((dir.path() / "page.html").c_str()), text);
    testing::write_file(dir.path() / "empty.html", "");
    EXPECT_EQ(*load_page((dir.path() / "empty.html").c_str()), "");
}

TEST(LoadPageDeathTest, UnreadableOrNonUtf8PagesAreFatal) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "latin1.html", "<p>caf\xe9</p>");
    std::filesystem::create_directory(dir.path() / "dir.html");
    for (const char* name : {"missing.html", "latin1.html", "dir.html"}) {
        SCOPED_TRACE(name);
        std::string path = (dir.path() / name).string();
        EXPECT_EXIT(load_page(path.c_str()), ::testing::ExitedWithCode(70), "");
    }
}

}  // namespace
}  // namespace plumo::api::handlers
