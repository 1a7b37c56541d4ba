#include "setup/command_line.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"

namespace model_setup {

namespace {

constexpr const char* USAGE =
    "用法：model_setup [-h] --model-root 目录 [--previous-root 目录] [--no-window] [--log-file 文件] ollama_exe\n";

constexpr const char* HELP_BODY =
    "\n"
    "准备 Parlavo 的本地 AI 翻译模型 qwen3:8b。\n"
    "\n"
    "位置参数：\n"
    "  ollama_exe            主程序自带的 Ollama 可执行文件\n"
    "\n"
    "选项：\n"
    "  -h, --help            显示本帮助并退出\n"
    "  --model-root 目录     存放 Ollama 模型库的目录（必填）\n"
    "  --previous-root 目录  旧版本安装的模型库目录，可复用其中的模型文件\n"
    "  --no-window           不显示窗口：日志写到标准输出，状态写到标准错误\n"
    "  --log-file 文件       把本次运行的日志追加到这个文件（默认在用户的本地应用数据目录中）\n"
    "\n"
    "退出状态：0 模型已就绪，1 已取消，2 失败。\n";

enum class Option { ModelRoot, PreviousRoot, NoWindow, LogFile, Help };

struct OptionSpec {
  std::string_view name;
  Option option;
  bool takes_value;
};

constexpr std::array<OptionSpec, 5> OPTIONS = {{
    {"--model-root", Option::ModelRoot, true},
    {"--previous-root", Option::PreviousRoot, true},
    {"--no-window", Option::NoWindow, false},
    {"--log-file", Option::LogFile, true},
    {"--help", Option::Help, false},
}};

constexpr char SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

ParseResult error(const std::string& problem) {
  ParseResult result;
  result.exit_status = 2;
  // The problem may quote an argument whose bytes are not UTF-8. It closes
  // as a sentence, also when it ends with the argument it quotes.
  std::string text = ai_runtime::utf8_replace_invalid(problem);
  constexpr std::string_view FULL_STOP = "。";
  if (text.size() < FULL_STOP.size() || text.compare(text.size() - FULL_STOP.size(), FULL_STOP.size(), FULL_STOP) != 0)
    text += FULL_STOP;
  result.standard_error = std::string(USAGE) + "model_setup: 错误：" + text + "\n";
  return result;
}

// The option an argument names ("--name" or "--name=value"), by exact name
// or unique prefix. Sets `problem` when it names none or several.
const OptionSpec* match_option(std::string_view name, std::string& problem) {
  const OptionSpec* found = nullptr;
  int matches = 0;
  for (const auto& spec : OPTIONS) {
    if (spec.name == name) return &spec;
    if (spec.name.substr(0, name.size()) == name) {
      found = &spec;
      ++matches;
    }
  }
  if (matches == 1) return found;
  if (matches == 0)
    problem = "无法识别的选项：" + std::string(name);
  else
    problem = "选项 " + std::string(name) + " 有歧义";
  return nullptr;
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// On Linux an argument is bytes; a path that is not UTF-8 text would reach
// the marker file that records the model root and make it unreadable.
std::optional<std::string> non_utf8_path(const char* what, const std::optional<std::string>& value) {
  if (!value || ai_runtime::is_valid_utf8(*value)) return std::nullopt;
  return std::string(what) + " 的路径必须是有效的 UTF-8 文本：" + *value;
}

}  // namespace

std::string normalise_path_text(const std::string& text) {
  if (text.empty()) return ".";
  std::string s = text;
  // On Windows "/" is a separator too; elsewhere this changes nothing.
  for (char& c : s)
    if (c == '/') c = SEPARATOR;
  std::size_t pos = ai_runtime::path_text_prefix_length(s);
  const std::string prefix = s.substr(0, pos);
  // A network name's two separators are its prefix, not a root.
  const bool network = prefix == std::string(2, SEPARATOR);
  bool rooted = false;
  if (pos < s.size() && s[pos] == SEPARATOR && !network) rooted = true;
  std::string joined;
  while (pos < s.size()) {
    std::size_t end = s.find(SEPARATOR, pos);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!joined.empty()) joined += SEPARATOR;
      joined += part;
    }
    pos = end + 1;
  }
  std::string result = prefix + (rooted ? std::string(1, SEPARATOR) : std::string()) + joined;
  return result.empty() ? "." : result;
}

ParseResult parse_args(const std::vector<std::string>& args) {
  // Help wins over every other problem of the command line.
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "-h") return ParseResult{std::nullopt, 0, std::string(USAGE) + HELP_BODY, {}};
    // "--help=x" is no request for help but a flag given a value, refused
    // below like "--no-window=x".
    if (arg.rfind("--", 0) == 0 && arg.size() > 2 && arg.find('=') == std::string::npos) {
      std::string ignored;
      const OptionSpec* spec = match_option(arg, ignored);
      if (spec && spec->option == Option::Help) return ParseResult{std::nullopt, 0, std::string(USAGE) + HELP_BODY, {}};
    }
  }

  std::optional<std::string> ollama_exe, model_root, previous_root, log_file;
  bool no_window = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !looks_like_option(arg)) {
      if (ollama_exe) return error("多余的参数：" + arg);
      ollama_exe = arg;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return error("无法识别的选项：" + arg);
    std::size_t equals = arg.find('=');
    // "--=x" names no option at all; every option would match its empty name.
    if (equals == 2) return error("无法识别的选项：" + arg + "（“--”之后缺少选项名）");
    std::string problem;
    const OptionSpec* spec = match_option(std::string_view(arg).substr(0, equals), problem);
    if (!spec) return error(problem);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    if (!spec->takes_value) {
      if (value) return error("选项 " + std::string(spec->name) + " 不接受值：" + arg);
    } else if (!value) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
        return error("选项 " + std::string(spec->name) + " 需要一个值");
      value = args[++i];
    }
    switch (spec->option) {
      case Option::ModelRoot:
        model_root = value;
        break;
      case Option::PreviousRoot:
        previous_root = value;
        break;
      case Option::NoWindow:
        no_window = true;
        break;
      case Option::LogFile:
        log_file = value;
        break;
      case Option::Help:
        break;  // handled above
    }
  }
  if (!ollama_exe && !model_root) return error("缺少必需的参数：ollama_exe、--model-root");
  if (!ollama_exe) return error("缺少必需的参数：ollama_exe");
  if (!model_root) return error("缺少必需的参数：--model-root");
  for (const auto& problem :
       {non_utf8_path("--model-root", model_root), non_utf8_path("--previous-root", previous_root),
        non_utf8_path("ollama_exe", ollama_exe), non_utf8_path("--log-file", log_file)}) {
    if (problem) return error(*problem);
  }

  // The library reads the model root from OLLAMA_MODELS without the white
  // space at its ends: a blank value would be no root at all, so that the
  // preparation went to the recorded or another store, and " D:\models" would
  // have this tool create one directory while the store lay in another.
  std::string root_text = ai_runtime::trim(*model_root);
  if (root_text.empty() && !model_root->empty()) return error("--model-root 的值只有空白字符，不是一个目录。");

  CommandLine line;
  line.ollama_exe = ai_runtime::path_from_utf8(normalise_path_text(*ollama_exe));
  line.model_root = ai_runtime::path_from_utf8(normalise_path_text(root_text));
  if (previous_root) line.previous_root = ai_runtime::path_from_utf8(normalise_path_text(*previous_root));
  line.no_window = no_window;
  if (log_file) line.log_file = ai_runtime::path_from_utf8(normalise_path_text(*log_file));
  ParseResult result;
  result.command_line = std::move(line);
  return result;
}

}  // namespace model_setup
