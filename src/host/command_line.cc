#include "host/command_line.h"

#include "build_constants.h"
#include "json/quoted.h"
#include "json/utf8.h"

namespace vortlin {
namespace {

constexpr std::string_view kConfigHelp = "ruta del archivo de configuración";
constexpr std::string_view kVersionHelp = "mostrar versión y salir";

// Shown after the options by -h: a new operator finds the commands there.
constexpr std::string_view kCommandsHelp =
    "Comandos:\n"
    "  run        ejecutar el agente en esta consola (predeterminado)\n"
    "  service    ejecutar como servicio (lo usa el gestor de servicios)\n"
    "  install    instalar el servicio con la configuración indicada\n"
    "  uninstall  eliminar el servicio\n"
    "  start      iniciar el servicio\n"
    "  stop       detener el servicio\n"
    "  open       abrir la página de administración en el navegador\n"
    "  status     mostrar el estado de los túneles del agente en marcha\n"
    "  diagnose   comprobar el camino hasta el gateway y los destinos, paso a paso\n"
    "             -json: el informe en JSON; -bundle ARCHIVO: paquete de soporte (.zip)\n";

// Why parseOptions stopped. Done lets parsing go on to the command word; the others end the
// program, and Error is the one that comes with a message.
enum class Stop { Done, Help, Version, Error };

// Which options a place of the command line takes: before the command word
// and after "service" the common ones; after "diagnose" also its own.
enum class OptionSet { Common, Diagnose };

// A switch's value as written after "=": what a flag parser takes for true
// and false.
std::optional<bool> switchValue(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

// Parses options from args[pos] on; leaves pos at the first argument that is
// not an option (after a "--", past it).
Stop parseOptions(const std::vector<std::string>& args, std::size_t& pos, OptionSet set, CommandLine& line,
                  std::string& message) {
  std::string& configPath = line.configPath;
  while (pos < args.size()) {
    const std::string& s = args[pos];
    if (s.size() < 2 || s[0] != '-') return Stop::Done;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++pos;
        return Stop::Done;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + s;
      return Stop::Error;
    }
    ++pos;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "version" && set == OptionSet::Common) return Stop::Version;  // the value, if any, is ignored
    const bool diagnose = set == OptionSet::Diagnose;
    if (name == "config" || (diagnose && name == "bundle")) {
      if (!hasValue) {
        if (pos >= args.size()) {
          message = "flag needs an argument: -" + name;
          return Stop::Error;
        }
        value = args[pos++];
      }
      (name == "config" ? configPath : line.bundlePath) = value;
      continue;
    }
    if (diagnose && name == "json") {
      const std::optional<bool> on = hasValue ? switchValue(value) : true;
      if (!on) {
        message = "invalid boolean value " + quoted(value) + " for -json";
        return Stop::Error;
      }
      line.json = *on;
      continue;
    }
    if (name == "help" || name == "h") return Stop::Help;
    message = "flag provided but not defined: -" + name;
    return Stop::Error;
  }
  return Stop::Done;
}

}  // namespace

std::string versionLine() { return "Vortlin Links Agent v" + std::string(kAgentVersion) + "\n"; }

std::string usageText(std::string_view programName, const std::string& defaultConfigPath) {
  std::string out = "Usage of " + std::string(programName) + ":\n";
  out += "  -config string\n    \t" + std::string(kConfigHelp) + " (default " + quoted(defaultConfigPath) + ")\n";
  out += "  -version\n    \t" + std::string(kVersionHelp) + "\n";
  return out;
}

// Works on whole characters, so the result can differ in byte length from the input. The loop
// relies on a decoded width of at least 1 for non-empty input, invalid bytes included.
std::string lowerCommandWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  while (!word.empty()) {
    utf8::Rune r = utf8::decode(word);
    utf8::append(out, utf8::toLower(r.value));
    word.remove_prefix(r.width);
  }
  return out;
}

ParsedCommandLine parseCommandLine(std::string_view programName, const std::vector<std::string>& args,
                                   const std::string& defaultConfigPath, std::ostream& out, std::ostream& err) {
  ParsedCommandLine result;
  result.line.configPath = defaultConfigPath;

  auto parseAt = [&](std::size_t& pos, OptionSet set) -> bool {
    std::string message;
    switch (parseOptions(args, pos, set, result.line, message)) {
      case Stop::Done: return true;
      case Stop::Version:
        out << versionLine() << std::flush;
        result.exitStatus = 0;
        return false;
      case Stop::Help:
        err << usageText(programName, defaultConfigPath) << kCommandsHelp << std::flush;
        result.exitStatus = 0;
        return false;
      case Stop::Error:
        err << message << "\n" << usageText(programName, defaultConfigPath) << std::flush;
        result.exitStatus = 2;
        return false;
    }
    return false;
  };

  std::size_t pos = 0;
  if (!parseAt(pos, OptionSet::Common)) return result;
  if (pos < args.size()) {
    result.line.command = lowerCommandWord(args[pos]);
    ++pos;
    if (result.line.command == "service" && !parseAt(pos, OptionSet::Common)) return result;
    if (result.line.command == "diagnose" && !parseAt(pos, OptionSet::Diagnose)) return result;
  }
  return result;
}

}  // namespace vortlin
