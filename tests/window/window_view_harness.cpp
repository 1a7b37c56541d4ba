// Drives the platform's window view through a scripted preparation, the way
// the tool's window logic uses it, so that the window tests and the
// screenshots can look at the real widgets without a model store or a server.
//
//   window_view_harness [--outcome N] [--steps N] [--step-ms N] [--stay]
//                       [--extra-lines N] [--title TEXT] [--probe]
//                       [--status TEXT] [--status-lines N] [--burst N]
//                       [--long-line N] [--log TEXT]
//
// --stay keeps the download running until the user cancels. Every press of
// the button, every close request and every Enter is printed as "event
// button", "event close" or "event enter" on standard output; before the end
// the first two ask as the tool does, printed as "event asked yes" or "event
// asked no" (a question that the end closed reads "no"), and only yes
// cancels; the handled end is printed as "event finished N", and asks for
// attention as the tool does; soon after, the control with the keyboard
// focus is printed as "probe focus=button" (or log, none). The log pane's
// accessible name is printed as "probe label=TEXT" at the first step.
// --title-percent puts the percent before the title while it downloads, as
// the tool does.
// --probe scrolls the log pane up before a line is appended and then prints
// what the pane shows as "probe ..." lines. --status shows TEXT as the status
// from the first step on (the download's statuses then stay away) and prints
// "probe layout pane_height=N" soon after; --status-lines N makes that
// status N lines joined by line breaks. --burst logs N lines in one tick
// after the first ones and then prints "event burst"; --long-line logs one
// line of N characters in that tick. --log TEXT logs TEXT with the first
// lines and prints "probe lines shown=N logged=M" soon after: the lines the
// pane holds and the lines logged. The exit status is the
// outcome: 0 ready, 1 cancelled, 2 failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "setup/product_version.h"
#include "setup/setup_view.h"
#include "tests/window/window_probe.h"
#ifdef _WIN32
#include "ai_runtime/platform/text.h"
#endif

namespace {

struct Options {
  int outcome = 0;
  int steps = 20;
  int step_ms = 300;
  bool stay = false;
  bool probe = false;
  bool title_percent = false;
  int extra_lines = 0;
  int burst = 0;
  int long_line = 0;
  std::string extra_log;
  std::string status;
  std::string title = std::string("Parlavo v") + model_setup::DEFAULT_PRODUCT_VERSION + " · 翻译模型准备";
};

class ScriptedPreparation {
 public:
  ScriptedPreparation(model_setup::SetupView& view, Options options) : view_(view), options_(std::move(options)) {}

  void start() {
    view_.set_handlers({[this] { on_event("button"); }, [this] { on_event("close"); }, [this] { on_enter(); }});
    view_.build(options_.title, "正在检查本地环境...");
    view_.schedule(options_.step_ms, [this] { step(); });
  }

  int result() const { return result_; }

 private:
  void on_enter() {
    std::printf("event enter\n");
    std::fflush(stdout);
    if (finished_) view_.destroy();
  }

  void on_event(const char* name) {
    std::printf("event %s\n", name);
    std::fflush(stdout);
    if (finished_) {
      view_.destroy();
      return;
    }
    if (cancelled_ || asking_) return;
    asking_ = true;
    const bool yes = view_.ask_cancel_confirmation();
    asking_ = false;
    std::printf("event asked %s\n", yes && !finished_ ? "yes" : "no");
    std::fflush(stdout);
    if (!yes || finished_) return;
    cancelled_ = true;
    view_.set_status("正在停止模型准备...");
    view_.set_button("取消", false);
  }

  void log(const std::string& line) {
    lines_ += line + "\n";
    view_.append_log_line(line);
  }

  void probe_after_append() {
    const window_probe::LogPaneState state = window_probe::read_log_pane();
    std::printf("probe after_append found=%d text_ok=%d end_visible=%d read_only=%d wraps=%d resizable=%d\n",
                state.found, state.text == lines_, state.end_visible, state.read_only, state.wraps,
                state.window_resizable);
    std::fflush(stdout);
  }

  void probe_lines() {
    const window_probe::LogPaneState state = window_probe::read_log_pane();
    const auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    std::printf("probe lines shown=%d logged=%d\n", static_cast<int>(count(state.text)),
                static_cast<int>(count(lines_)));
    std::fflush(stdout);
  }

  void probe_layout() {
    std::printf("probe layout pane_height=%d\n", window_probe::read_log_pane().pane_height);
    std::fflush(stdout);
  }

  void finish(int outcome) {
    std::printf("event finished %d\n", outcome);
    std::fflush(stdout);
    finished_ = true;
    result_ = outcome;
    view_.stop_animation();
    if (outcome == 0) view_.show_determinate(100);
    view_.set_button("关闭", true);
    view_.make_button_default();
    if (asking_) view_.dismiss_cancel_confirmation();
    // As the tool does: the end asks for attention when the window is not in front.
    view_.request_attention();
    view_.schedule(300, [] {
      std::printf("probe focus=%s\n", window_probe::focused_control().c_str());
      std::fflush(stdout);
    });
  }

  void step() {
    if (finished_) return;
    if (cancelled_) {
      log("已取消模型准备。以后可以在主程序中重新准备模型。");
      view_.set_status("模型准备已取消");
      view_.show_determinate(0);
      finish(1);
      return;
    }
    switch (phase_++) {
      case 0:
        std::printf("probe label=%s\n", window_probe::log_pane_label().c_str());
        std::fflush(stdout);
        log("Ollama 程序：C:\\Users\\张三\\AppData\\Local\\Parlavo\\ollama\\ollama.exe");
        log("模型目录：C:\\Users\\张三\\AppData\\Local\\Parlavo\\models");
        for (int i = 1; i <= options_.extra_lines; ++i) {
          log("检查记录 " + std::to_string(i) + "：一切正常");
        }
        for (int i = 1; i <= options_.burst; ++i) {
          log("下载记录 " + std::to_string(i) + "：C:\\Users\\张三\\AppData\\Local\\Parlavo\\downloads");
        }
        if (!options_.extra_log.empty()) {
          log(options_.extra_log);
          view_.schedule(300, [this] { probe_lines(); });
        }
        if (options_.long_line > 0) {
          std::string line;
          for (int i = 0; i < options_.long_line; ++i) line += i % 2 ? "x" : "模";
          log(line);
        }
        if (options_.burst > 0 || options_.long_line > 0) {
          std::printf("event burst\n");
          std::fflush(stdout);
        }
        if (!options_.status.empty()) {
          view_.set_status(options_.status);
          view_.schedule(300, [this] { probe_layout(); });
        }
        break;
      case 1:
        if (options_.probe) {
          window_probe::scroll_log_to_top();
          std::printf("probe scrolled_up end_visible=%d\n", window_probe::read_log_pane().end_visible);
          std::fflush(stdout);
        }
        log("正在启动本地模型服务 127.0.0.1:11435 ...");
        // The pane scrolls once the new text is laid out; look a little later.
        if (options_.probe) view_.schedule(300, [this] { probe_after_append(); });
        if (options_.status.empty()) view_.set_status("正在启动本地模型服务...");
        break;
      case 2:
        log("没有找到已安装的模型，开始从魔搭下载 qwen3:8b（约 4.7 GiB），文件保存在 "
            "C:\\Users\\张三\\AppData\\Local\\Parlavo\\downloads\\Qwen3-8B-Q4_K_M.gguf.part，"
            "中断后再次运行会从断点继续。");
        break;
      default: {
        const int done = phase_ - 3;
        if (options_.stay || done <= options_.steps) {
          const int steps = options_.stay ? 1000 : options_.steps;
          const int percent = done * 100 / steps;
          view_.show_determinate(percent);
          if (options_.title_percent) view_.set_title(std::to_string(percent) + "% · " + options_.title);
          if (options_.status.empty()) {
            view_.set_status("正在下载模型：" + std::to_string(percent) + "%，3.2 MiB/s，剩余约 " +
                             std::to_string(25 - done * 25 / steps) + " 分钟");
          }
          break;
        }
        if (!verifying_) {
          // As the real preparation does: the digest has no percent.
          verifying_ = true;
          view_.start_indeterminate();
          view_.set_status("模型下载完成，正在校验文件完整性...");
          break;
        }
        log("模型文件校验通过（SHA-256）。");
        log("模型已注册，测试生成成功。");
        if (options_.outcome == 0) {
          view_.set_status("模型已准备就绪");
        } else {
          view_.set_status("模型准备失败：无法连接魔搭。");
          log("模型准备失败：无法连接魔搭。以后可以在主程序中重新准备模型。");
        }
        finish(options_.outcome);
        return;
      }
    }
    view_.schedule(options_.step_ms, [this] { step(); });
  }

  model_setup::SetupView& view_;
  Options options_;
  int phase_ = 0;
  bool cancelled_ = false;
  bool asking_ = false;
  bool finished_ = false;
  bool verifying_ = false;
  int result_ = 0;
  std::string lines_;
};

int run(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--stay") {
      options.stay = true;
    } else if (arg == "--title-percent") {
      options.title_percent = true;
    } else if (arg == "--probe") {
      options.probe = true;
    } else if (arg == "--outcome" && has_value) {
      options.outcome = std::atoi(args[++i].c_str());
    } else if (arg == "--steps" && has_value) {
      options.steps = std::atoi(args[++i].c_str());
    } else if (arg == "--step-ms" && has_value) {
      options.step_ms = std::atoi(args[++i].c_str());
    } else if (arg == "--extra-lines" && has_value) {
      options.extra_lines = std::atoi(args[++i].c_str());
    } else if (arg == "--burst" && has_value) {
      options.burst = std::atoi(args[++i].c_str());
    } else if (arg == "--log" && has_value) {
      options.extra_log = args[++i];
    } else if (arg == "--long-line" && has_value) {
      options.long_line = std::atoi(args[++i].c_str());
    } else if (arg == "--status-lines" && has_value) {
      const int lines = std::atoi(args[++i].c_str());
      options.status.clear();
      for (int n = 1; n <= lines; ++n)
        options.status += (n > 1 ? "\n" : "") + std::string("模型准备失败：第 ") + std::to_string(n) + " 行";
    } else if (arg == "--status" && has_value) {
      options.status = args[++i];
    } else if (arg == "--title" && has_value) {
      options.title = args[++i];
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      return 64;
    }
  }
  std::unique_ptr<model_setup::SetupView> view = model_setup::make_window_view();
  ScriptedPreparation preparation(*view, options);
  preparation.start();
  view->run_event_loop();
  return preparation.result();
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(ai_runtime::wide_to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
