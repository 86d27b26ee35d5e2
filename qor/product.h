// What the web servers read of the product descriptor: the page-control records and the
// product's texts. The program entry adapts its descriptor to ProductInfo. Getters may run
// on any task.
#pragma once

#include <string>
#include <vector>

namespace qor {

struct Top {
  std::string ID, Title, Type;
  bool Invert = false;
  std::string Variable, VariableShow;
};

struct Button {
  std::string ID, Title, Type, LabelOn, LabelOff;
  bool Invert = false;
  std::string Variable, VariableShow;
};

struct Vu {
  std::string Type, Variable, VariablePeak, VariableVu, VariableGate, VariableShow;
  int32_t InValueWarnth = 0;
  std::string BypassVar;
  float Min = 0, Max = 0, Precision = 0, StepMinor = 0, StepMajor = 0;
  std::string Dims, Title;
};

class ProductInfo {
 public:
  virtual ~ProductInfo() = default;
  virtual std::string GetShortName() const = 0;
  virtual std::string GetVersion() const = 0;
  virtual std::vector<Top> GetTop() const = 0;
  virtual std::vector<Vu> GetVu() const = 0;
  virtual std::vector<Button> GetButton() const = 0;
  virtual std::string GetJSONVars() const = 0;
};

}  // namespace qor
