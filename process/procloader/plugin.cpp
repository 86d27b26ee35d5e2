/*
 * Loads a plug-in library and wraps its exported getters in a Plugin object. LoadPlugin finds the
 * file, resolves the entries into a plugin_basic_func, and passes that table with the library to
 * the object. Version and name are required, while the numeric getters are optional and report
 * their absence on each call.
 */
#include "process/procloader/binding.h"

namespace procloader {

namespace {

constexpr const char* kPluginPrefix = "KELMOR_Plugin_";

class plugin final : public Plugin {
 public:
  plugin(std::string name, dynlib::Library lib, const plugin_basic_func& f)
      : name_(std::move(name)), lib_(std::move(lib)), f_(f) {}

  // The getters call code inside the library, so they must not be used after this.
  void Close() override { lib_.Close(); }
  base::Result<uint32_t> GetAudioInputCount() const override {
    return Value(f_.getAudioInputCount);
  }
  base::Result<uint32_t> GetAudioOutputCount() const override {
    return Value(f_.getAudioOutputCount);
  }
  base::Result<uint32_t> GetChannelCount() const override { return Value(f_.getChannelCount); }
  base::Result<PluginFlags> GetFlags() const override { return Value(f_.getFlags); }
  base::Result<PluginInsertPosition> GetInsertPosition() const override {
    return Value(f_.getInsertPosition);
  }
  std::string GetName() const override { return internal::CopyText(f_.getName()); }
  base::Result<uint32_t> GetSampleRate() const override { return Value(f_.getSampleRate); }
  std::string GetVersion() const override { return internal::CopyText(f_.getVersion()); }

 private:
  // A null address becomes ErrMissingFunction, which lets callers tell an absent getter from one
  // that returns 0.
  static base::Result<uint32_t> Value(getUnsigned_t getter) {
    if (!getter) return base::Fail(ErrMissingFunction());
    return getter();
  }

  std::string name_;
  dynlib::Library lib_;
  plugin_basic_func f_;
};

}  // namespace

base::Result<std::unique_ptr<Plugin>> LoadPlugin(const PluginConfig& config) {
  const std::string file = internal::LibraryFile(config.Library, config.GetLibraryName());
  auto lib = internal::SearchAndLoad(file);
  if (!lib) return base::Fail(lib.error());

  plugin_basic_func f;
  auto symbol = [&](const char* entry) {
    return lib->GetSymbol(std::string(kPluginPrefix) + entry);
  };
  // Both entries are required; GetVersion is tried first, so it is the one named in the error when
  // both are absent.
  for (auto [entry, field] : {std::pair{"GetVersion", &f.getVersion}, {"GetName", &f.getName}}) {
    auto address = symbol(entry);
    if (!address) {
      // The library was opened above and no Plugin will own it, so it is closed before the error
      // returns.
      lib->Close();
      return base::Fail(base::Error::Wrap(
          ErrMissingFunction(), ErrMissingFunction().Message() + ": " + address.error().Message()));
    }
    *field = reinterpret_cast<getString_t>(*address);
  }
  // The optional getters form one group that ends at its first absent entry.
  const std::pair<const char*, getUnsigned_t*> group[] = {
      {"GetFlags", &f.getFlags},
      {"GetChannelCount", &f.getChannelCount},
      {"GetAudioInputCount", &f.getAudioInputCount},
      {"GetAudioOutputCount", &f.getAudioOutputCount},
      {"GetSampleRate", &f.getSampleRate},
      {"GetInsertPosition", &f.getInsertPosition},
  };
  // An absent entry is no error here: the remaining fields keep their null defaults. Without
  // GetFlags, none of the six is bound.
  for (const auto& [entry, field] : group) {
    auto address = symbol(entry);
    if (!address) break;
    *field = reinterpret_cast<getUnsigned_t>(*address);
  }
  // On success the library stays open and passes to the plug-in object, whose Close ends it.
  return std::unique_ptr<Plugin>(std::make_unique<plugin>(config.Name, *lib, f));
}

}  // namespace procloader
