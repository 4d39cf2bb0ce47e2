/*
 * Checks that an error keeps its identity through copies, wrapping and the early-return macro, and
 * that its code is found behind a wrapper. Lookup and Twice form a small call chain that fails on
 * demand.
 */
#include "internal/platform/error/error.h"

#include <gtest/gtest.h>

namespace hollowmark::platform {
namespace {

const Error ErrThing("thing not found");
const Error ErrOther("other");

Result<int> Lookup(bool ok) {
  if (!ok) return Fail(ErrThing);
  return 7;
}

Result<int> Twice(bool ok) {
  // On failure this line returns from Twice, so the doubling below sees only a real value.
  HM_ASSIGN_OR_RETURN(int v, Lookup(ok));
  return v * 2;
}

TEST(Error, IdentitySurvivesCopyAndWrapping) {
  Error copy = ErrThing;
  EXPECT_TRUE(errors::Is(copy, ErrThing));
  Error wrapped = Error::Wrap("lookup: " + ErrThing.Message(), ErrThing);
  EXPECT_EQ(wrapped.Message(), "lookup: thing not found");
  EXPECT_TRUE(errors::Is(wrapped, ErrThing));
  EXPECT_FALSE(errors::Is(wrapped, ErrOther));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(errors::Is(Error("thing not found"), ErrThing));
}

TEST(Error, CodeIsFoundThroughCauses) {
  Error db("duplicate key", "23505");
  // The wrapper has no code of its own, so Code() must go on to the cause.
  EXPECT_EQ(Error::Wrap("insert: duplicate key", db).Code(), "23505");
  EXPECT_EQ(ErrOther.Code(), "");
}

TEST(Error, MacrosPropagate) {
  EXPECT_EQ(*Twice(true), 14);
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrThing));
}

}  // namespace
}  // namespace hollowmark::platform
