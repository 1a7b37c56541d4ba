// A winhttp.dll put beside model_setup.exe (a release zip unpacked into a
// folder that others can write, such as Downloads) is never loaded: the tool
// takes WinHTTP, and BCrypt likewise, from the system folder. Under Wine the
// override "n,b" makes Wine prefer a native DLL, as Windows does for one in
// the program's folder. BCrypt is mended the same way, but Wine cannot show
// it: Wine's own DLLs (its TLS stack) load a native-first bcrypt.dll from the
// program's folder whatever the program asked for.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/platform/sha256.h"
#include "tests/e2e/tool_fixture.h"

namespace e2e_tests {
namespace {

const std::string& model() {
  static const std::string bytes = test_support::generate_model_bytes(256 * 1024, 20);
  return bytes;
}

class PlantedDllTest : public ToolFixture {
 protected:
  PlantedDllTest() : ToolFixture(model()) {}

  void SetUp() override {
    // Wine reads its overrides only from the environment that its first
    // process starts with: tests/CMakeLists.txt sets them for this binary.
    const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (under_wine && ai_runtime::env_get("WINEDLLOVERRIDES").value_or("").find("winhttp") == std::string::npos) {
      GTEST_SKIP() << "Wine loads a DLL of the program's folder only with WINEDLLOVERRIDES=winhttp=n,b";
    }
    fs::create_directories(program_dir);
    fs::copy_file(test_support::tool_exe(), program_dir / "model_setup.exe");
    fs::copy_file(test_support::executable_dir() / "planted" / "winhttp.dll", program_dir / "winhttp.dll");
  }

  ToolRun run(std::vector<std::string> args) {
    ai_runtime::ProcessOptions options;
    options.program = program_dir / "model_setup.exe";
    options.args = std::move(args);
    return run_tool(std::move(options));
  }

  bool planted_dll_ran() const { return fs::exists(program_dir / "planted-dll-ran.txt"); }

  fs::path program_dir = sandbox.base() / "下载" / "parlavo-model-setup";
};

TEST_F(PlantedDllTest, HelpLoadsNoDllFromTheProgramsFolder) {
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_FALSE(planted_dll_ran());
}

// A whole preparation, which talks to the server and the hub (WinHTTP) and
// checks the download's digest (BCrypt).
TEST_F(PlantedDllTest, PreparationLoadsNoDllFromTheProgramsFolder) {
  ToolRun prepared = run(tool_options(ollama, root()).args);
  EXPECT_EQ(prepared.status, 0) << prepared.output;
  EXPECT_FALSE(planted_dll_ran());
  EXPECT_TRUE(ai_runtime::is_regular_file(ai_runtime::store_blob_path(root(), ai_runtime::sha256_hex(model()))));
}

// A system DLL that cannot be loaded from the system folder ends the tool at
// its start with a line that names it, not later with the loader's
// exception at the first call and no word.
class MissingSystemDllTest : public ToolFixture {
 protected:
  MissingSystemDllTest() : ToolFixture(model()) {}
};

TEST_F(MissingSystemDllTest, EndsAtTheStartAndNamesIt) {
  sandbox.set_env("PARLAVO_TEST_SYSTEM_DLL", "parlavo-no-such-system.dll");
  ToolRun prepared = run_tool(tool_options(ollama, root()));
  EXPECT_NE(prepared.status, 0) << prepared.output;
  EXPECT_NE(prepared.output.find("模型准备工具无法启动：无法从系统文件夹加载 parlavo-no-such-system.dll"),
            std::string::npos)
      << prepared.output;
  EXPECT_TRUE(hub.requests().empty()) << "nothing was fetched";
}

}  // namespace
}  // namespace e2e_tests
#endif
