#pragma once
// A recorder stand-in (stand-ins/kubectl-recorder, stand-ins/aws-recorder) installed
// under the tool's name in a folder of its own, and what it recorded about each start.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace bft {

class Recorder {
 public:
  struct Start {
    std::string name;  // start-<nanos>-<pid>
    int pid = 0;
    std::vector<std::string> args;
    std::vector<std::string> env;  // in the order the process received it
  };

  explicit Recorder(const std::string& tool = "kubectl") {
    dir_.write(tool, readFile(sourceDir() + "/tests/integration/stand-ins/" + tool + "-recorder"),
               0755);
  }
  const TempDir& dir() const { return dir_; }
  // A PATH that finds the recorder first.
  std::string path() const { return dir_.path() + ":" + std::getenv("PATH"); }

  // Every start so far, oldest first.
  std::vector<Start> starts() const {
    std::vector<Start> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().extension() != ".args") continue;
      Start s;
      s.name = e.path().stem().string();
      s.pid = std::atoi(s.name.substr(s.name.rfind('-') + 1).c_str());
      s.args = lines(e.path().string());
      s.env = lines(dir_.path() + "/" + s.name + ".env");
      out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(),
              [](const Start& a, const Start& b) { return a.name < b.name; });
    return out;
  }

 private:
  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir dir_;
};

}  // namespace bft
