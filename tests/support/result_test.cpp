#include "support/result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/os_error.h"

using namespace mossgrove;

namespace {

// Two layers that hand an error on, the way readers above the file kit do.
Result<int> open_layer(int errnum) { return fail(os_error_text(errnum)); }
Result<int> read_layer(int errnum) {
  MG_TRY(n, open_layer(errnum));
  return n + 1;
}
Status named_layer(int errnum) {
  auto r = read_layer(errnum);
  if (!r) return fail(r.error().prefixed("/data/config.json: "));
  return {};
}

}  // namespace

// A missing data file must keep reading as missing however many layers pass
// it on and whatever they add to its text: a first start with no
// configuration is no damaged one.
TEST(Result, ErrorsKeepTheirKindThroughTheLayersThatPassThemOn) {
  for (int errnum : {ENOENT, ENOTDIR, EISDIR, EACCES, ENOSPC, EEXIST, EIO}) {
    const ErrorKind kind = os_error_text(errnum).kind();
    auto plain = read_layer(errnum);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), kind) << errnum;
    EXPECT_EQ(plain.error(), os_error_text(errnum));
    auto named = named_layer(errnum);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().kind(), kind) << errnum;
    EXPECT_EQ(named.error(), "/data/config.json: " + os_error_text(errnum)) << errnum;
  }
  // Text joined around an error by hand is a new message that claims no kind.
  EXPECT_EQ(fail("Failed: " + os_error_text(ENOENT)).error().kind(), ErrorKind::Other);
}
