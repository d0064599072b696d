// How the checks hand over their steps: each finished step goes to a sink at
// once, so a caller can show the steps as they finish. The timer measures a
// step from its construction.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "diagnose/diagnosis_report.h"

namespace vortlin {

using StepSink = std::function<void(DiagnosisStep)>;

class StepTimer {
 public:
  StepTimer() : start_(std::chrono::steady_clock::now()) {}

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }
  DiagnosisStep passed(std::string name, std::string title, std::string detail) const {
    return {std::move(name), std::move(title), true, elapsed(), std::move(detail), ""};
  }
  DiagnosisStep failed(std::string name, std::string title, std::string detail, std::string hint) const {
    return {std::move(name), std::move(title), false, elapsed(), std::move(detail), std::move(hint)};
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vortlin
