// The instance lock for real under Wine.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "utf8_folder.h"

// Declared one by one: the fixture's name is also platform::InstanceLock's.
using platform::InstanceLockPtr;
using platform::try_lock_instance;

namespace {

// A fresh folder beyond ASCII for the lock file.
class InstanceLock : public test_support::Utf8Folder {};

}  // namespace

TEST_F(InstanceLock, IsHeldByOneOpenerUntilReleased) {
    const std::string path = path_of("instance.lock");
    InstanceLockPtr first = try_lock_instance(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_lock_instance(path));
    first.reset();
    EXPECT_TRUE(try_lock_instance(path));
    EXPECT_THROW(try_lock_instance(path_of("missing\\instance.lock")), std::system_error);
}
