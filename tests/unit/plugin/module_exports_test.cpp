/*
 * Loads the built module, looks up DllCanUnloadNow by its exported name and checks that it answers
 * S_OK, free to unload, when nothing was created from it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

// The built module, loaded as the host loads it.
TEST(module_exports, dll_can_unload_now_with_no_objects_alive) {
    void* module = dlopen(KP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using can_unload_function = HRESULT (*)();
    const auto can_unload = reinterpret_cast<can_unload_function>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_NE(can_unload, nullptr);
    EXPECT_EQ(can_unload(), S_OK);
    dlclose(module);
}

}  // namespace
