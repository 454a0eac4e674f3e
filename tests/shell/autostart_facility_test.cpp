/*
 * Tests AutostartFacility against an in-memory registry. Enabling writes one REG_SZ value under
 * the Run subkey, named after the product, holding the executable path and arguments joined by
 * spaces with no quotes. Disabling deletes that value, and any value of that name counts as
 * enabled. Injected registry failures must come back as errors with no handle left open, and the
 * UTF-8/UTF-16 helpers must replace invalid input with U+FFFD.
 */
#include "platform/shell/autostart_facility.h"

#include <gtest/gtest.h>

#include "platform/win32/simulated/memory_registry.h"

namespace ori::shell {
namespace {

using win32::sim::MemoryRegistry;

TEST(AutostartFacility, EnableWritesUnquotedPathAndArgsDisableDeletes) {
    MemoryRegistry registry;
    AutostartFacility facility(registry, "Oriselle", "/opt/ori dir/morvelane", {"--hidden", "--x"});
    EXPECT_EQ(facility.is_enabled().value(), false);
    ASSERT_TRUE(facility.enable().has_value());
    auto stored = registry.value(win32::kRunSubKey, u"Oriselle");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, win32::REG_SZ);
    // The path contains a space yet is stored unquoted, as the path followed by a space and each
    // argument.
    EXPECT_EQ(stored->bytes, reg_sz_bytes(u"/opt/ori dir/morvelane --hidden --x"));
    EXPECT_EQ(facility.is_enabled().value(), true);
    ASSERT_TRUE(facility.disable().has_value());
    EXPECT_FALSE(registry.value(win32::kRunSubKey, u"Oriselle").has_value());
    EXPECT_EQ(facility.is_enabled().value(), false);
    // Deleting a value that is already gone still succeeds.
    EXPECT_TRUE(facility.disable().has_value());  // already gone
    // Every key opened by the calls above was closed again.
    EXPECT_EQ(registry.open_handle_count(), 0u);
}

TEST(AutostartFacility, AnyValueOfThatNameCountsAsEnabled) {
    MemoryRegistry registry;
    // The value is a DWORD, not a string, and is_enabled still reports true because only the name
    // is checked.
    registry.put_value(win32::kRunSubKey, u"Oriselle", win32::sim::REG_DWORD, {1, 0, 0, 0});
    AutostartFacility facility(registry, "Oriselle", "/p", {"--hidden"});
    EXPECT_EQ(facility.is_enabled().value(), true);
}

TEST(AutostartFacility, RegistryFailuresAreErrors) {
    MemoryRegistry registry;
    AutostartFacility facility(registry, "Oriselle", "/p", {"--hidden"});
    // Makes the registry's set fail with access denied, and enable must report it and still close
    // the key it opened.
    registry.fail_set(static_cast<win32::Lstatus>(win32::ERROR_ACCESS_DENIED), 1);
    EXPECT_FALSE(facility.enable().has_value());
    EXPECT_EQ(registry.open_handle_count(), 0u);
    registry.fail_get(static_cast<win32::Lstatus>(win32::ERROR_ACCESS_DENIED), 1);
    EXPECT_FALSE(facility.is_enabled().has_value());
}

TEST(Utf16, ConversionsReplaceInvalidSequences) {
    EXPECT_EQ(utf8_to_utf16("a壁😀"), u"a壁😀");
    EXPECT_EQ(utf16_to_utf8_lossy(u"a壁😀"), "a壁😀");
    std::u16string lone = u"x";
    // 0xD800 is a high surrogate with no low one after it, so the lossy conversion writes U+FFFD
    // (EF BF BD) in its place.
    lone.push_back(static_cast<char16_t>(0xD800));
    lone.push_back(u'y');
    EXPECT_EQ(utf16_to_utf8_lossy(lone), "x\xEF\xBF\xBDy");
    // 0xFF never occurs in UTF-8, so it becomes one U+FFFD and the bytes around it convert
    // normally.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace ori::shell
