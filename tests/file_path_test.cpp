// File paths and the executable directory: the directory part of a path, strict UTF-8, the three
// shapes of a unit's file path, and how making the executable directory ends the process when the
// link cannot be read, cannot be resolved or names a directory that cannot be decoded.
#include "file_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "main.h"
#include "support/child.h"
#include "support/program.h"

namespace {

TEST(RoutinesFilePaths, AUnitsFilePathJoinsTheDirectoryAndTheFileName) {
  struct Case {
    std::string_view directory, file_name, path;
  };
  const Case cases[] = {
      {"/opt/app/bin", "main", "/opt/app/bin/main"},
      {"/", "secret_logic", "//secret_logic"},  // an executable in the root directory
      {"", "utils", "utils"},                   // an empty directory gives the bare name
  };
  for (const Case& c : cases) {
    rt::Ref<rt::Text> path = app::make_file_path(c.directory, c.file_name);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->view(), c.path);
    EXPECT_EQ(path->holds, 1);
  }
}

TEST(RoutinesFilePaths, TheDirectoryPartOfAPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/app/bin/app", "/opt/app/bin"}, {"/app", "/"}, {"app", ""}, {"/a/", "/a"}, {"", ""},
  };
  for (auto [path, directory] : cases) EXPECT_EQ(app::directory_part(path), directory) << path;
}

TEST(RoutinesFilePaths, DecodingIsStrictUtf8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/plain/ascii", true},
      {"/caf\xc3\xa9", true},
      {"/\xe2\x82\xac/\xf0\x9f\x98\x80", true},
      {"/\xf4\x8f\xbf\xbf", true},  // the last code point
      {"/bad\xff", false},
      {"/\x80", false},              // a continuation byte alone
      {"/\xc3", false},              // cut short at the end
      {"/\xc3(", false},             // a lead byte without its continuation
      {"/\xc0\xaf", false},          // overlong
      {"/\xe0\x80\xaf", false},      // overlong
      {"/\xed\xa0\x80", false},      // a surrogate
      {"/\xf4\x90\x80\x80", false},  // past the last code point
  };
  for (auto [text, valid] : cases) EXPECT_EQ(app::is_valid_utf8(text), valid) << text;
}

TEST(RoutinesFilePaths, TheExecutableDirectoryIsThatOfTheRunningProgram) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    char resolved[4096];
    if (::realpath("/proc/self/exe", resolved) == nullptr) _exit(2);
    std::string_view expected = app::directory_part(resolved);
    _exit(app::executable_directory().view() == expected ? 0 : 3);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
}

// A scratch directory with links for `make_executable_directory` to read; removed afterwards.
class RoutinesExecutableDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/routines-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)::remove(it->c_str());
    (void)::rmdir(root_.c_str());
  }
  std::string make_dir(const std::string& name) {
    std::string path = root_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    made_.push_back(path);
    return path;
  }
  std::string make_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) std::fclose(f);
    made_.push_back(path);
    return path;
  }
  std::string make_link(const std::string& path, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    made_.push_back(path);
    return path;
  }
  // The directory made from `link` is `directory`, every link resolved.
  static void expect_directory_from(const std::string& link, const std::string& directory) {
    test::ChildResult r = make_from(link);
    EXPECT_EQ(r.exit_status, 0) << r;
    char resolved[4096];
    ASSERT_NE(::realpath(directory.c_str(), resolved), nullptr);
    EXPECT_EQ(r.out, resolved);
  }
  static test::ChildResult make_from(const std::string& link) {
    return test::run_in_child([&] {
      app::make_executable_directory(link.c_str());
      std::string_view dir = app::executable_directory().view();
      (void)::write(1, dir.data(), dir.size());
    });
  }
  std::string root_;
  std::vector<std::string> made_;
};

TEST_F(RoutinesExecutableDirectory, EveryLinkIsResolvedAndARelativeTargetIsTheLinksOwn) {
  std::string real = make_dir("real");
  make_file(real + "/app");
  std::string hop = make_link(root_ + "/hop", "real");  // a link inside the path
  expect_directory_from(make_link(root_ + "/exe", "hop/app"), real);
}

// The link is read whole however long its target: here past the first read's 256 bytes.
TEST_F(RoutinesExecutableDirectory, ALinkWhoseTargetIsLongerThanTheFirstReadIsReadWhole) {
  std::string outer = make_dir(std::string(150, 'a'));
  std::string inner = make_dir(std::string(150, 'a') + "/" + std::string(150, 'b'));
  std::string target = make_file(inner + "/app");
  ASSERT_GT(target.size(), 256u);
  expect_directory_from(make_link(root_ + "/exe", target), inner);
}

// One line names the link or the path it leads to, and the system's reason.
TEST_F(RoutinesExecutableDirectory, AnUnreadableOrUnresolvableLinkAbortsWithOneLine) {
  std::string nowhere = root_ + "/nowhere/app";
  std::string dangling = make_link(root_ + "/dangling", nowhere);
  std::string plain = make_file(root_ + "/not-a-link");
  const std::string read_link = "fatal: cannot read the executable's link ";
  const std::pair<std::string, std::string> cases[] = {
      {root_ + "/missing", read_link + root_ + "/missing: " + std::strerror(ENOENT) + "\n"},
      {plain, read_link + plain + ": " + std::strerror(EINVAL) + "\n"},
      {dangling,
       "fatal: cannot resolve the executable's path " + nowhere + ": " + std::strerror(ENOENT) + "\n"},
  };
  for (const auto& [link, line] : cases) {
    test::ChildResult r = make_from(link);
    EXPECT_TRUE(r.killed_by(SIGABRT)) << link << r;
    EXPECT_EQ(r.out, "") << link;
    EXPECT_EQ(r.err, line) << link;
  }
}

TEST_F(RoutinesExecutableDirectory, ADirectoryThatCannotBeDecodedIsReportedThenAborts) {
  std::string bad = make_dir("bad\xff");
  std::string app_file = make_file(bad + "/app");
  std::string link = make_link(root_ + "/exe", app_file);
  test::ChildResult r = make_from(link);
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r;
}

}  // namespace
