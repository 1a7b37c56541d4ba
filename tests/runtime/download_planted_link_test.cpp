// Links that another account of a shared store puts where the download's own
// files belong (the partial file, the finished file, the lock file): the
// download never writes through them nor takes what they name as held bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/store_locks.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/planted_link.h"

namespace download_tests {
namespace {

using test_support::LinkKind;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::string NOTES = "张三的笔记，二十字节";

enum class Place { partial, destination, lock };

struct LinkCase {
  LinkKind kind;
  Place place;
};

std::string case_name(const ::testing::TestParamInfo<LinkCase>& info) {
  const char* place = info.param.place == Place::partial       ? "Partial"
                      : info.param.place == Place::destination ? "Destination"
                                                               : "LockFile";
  return test_support::link_kind_name(info.param.kind) + "LinkAs" + place;
}

class PlantedLinkTest : public DownloadTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  fs::path place() const {
    switch (GetParam().place) {
      case Place::partial:
        return partial();
      case Place::destination:
        return destination_;
      case Place::lock:
        return ai_runtime::download_lock_path(destination_);
    }
    return {};
  }
};

TEST_P(PlantedLinkTest, IsNeverFollowed) {
  // The victim's own file, outside the download directory.
  const fs::path notes = sandbox_->base() / "张三" / "notes.txt";
  if (GetParam().kind != LinkKind::dangling) test_support::Sandbox::write_file(notes, NOTES);
  if (!test_support::plant_link(GetParam().kind, notes, place())) GTEST_SKIP() << "no such link on this system";

  EXPECT_EQ(run(), destination_);

  EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
  if (GetParam().kind == LinkKind::dangling) {
    EXPECT_FALSE(fs::exists(notes)) << "nothing is created where a dangling link points";
  } else {
    EXPECT_EQ(test_support::Sandbox::read_file(notes), NOTES) << "the victim's file is untouched";
  }
  EXPECT_FALSE(ai_runtime::is_link_itself(place()));
  auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-" + std::to_string(model_bytes().size() - 1))
      << "what a link names is never held bytes";
  if (GetParam().place != Place::lock) {
    EXPECT_THAT(log_, Contains(HasSubstr("不是本程序的文件，已删除该链接")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinkTest,
    ::testing::Values(LinkCase{LinkKind::symbolic, Place::partial}, LinkCase{LinkKind::dangling, Place::partial},
                      LinkCase{LinkKind::hard, Place::partial}, LinkCase{LinkKind::symbolic, Place::destination},
                      LinkCase{LinkKind::hard, Place::destination}, LinkCase{LinkKind::symbolic, Place::lock},
                      LinkCase{LinkKind::dangling, Place::lock}, LinkCase{LinkKind::hard, Place::lock}),
    case_name);

// Planted between the look at the start of an attempt and the opening: the
// opening itself refuses it, and the victim's file is not written.
TEST_F(DownloadTest, WritingThePartialFileRefusesALink) {
  const fs::path notes = sandbox_->base() / "张三" / "notes.txt";
  test_support::Sandbox::write_file(notes, NOTES);
  if (!test_support::plant_link(LinkKind::hard, notes, partial())) GTEST_SKIP() << "no hard links here";

  try {
    ai_runtime::SequentialFile file(partial(), ai_runtime::SequentialFile::Mode::append, "写入下载文件");
    ADD_FAILURE() << "opened through a link";
  } catch (const ai_runtime::FileSystemError& e) {
    EXPECT_THAT(e.what(), HasSubstr(ai_runtime::LINK_IN_PLACE_REASON));
  }
  EXPECT_EQ(test_support::Sandbox::read_file(notes), NOTES);
}

}  // namespace
}  // namespace download_tests
