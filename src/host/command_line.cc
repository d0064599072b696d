/*
 * Turns the argument list into a command word and a configuration path, or into an exit status
 * once something has been printed. parseCommandLine drives it: parseOptions consumes options from
 * a shared position and reports why it stopped, the next argument becomes the command, and
 * "service" sends the rest through parseOptions again. Position and path carry over between the
 * passes, so the last path given wins. Nothing here ends the process: the caller has to check
 * exitStatus before it uses the line.
 */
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
    "  status     mostrar el estado de los túneles del agente en marcha\n";

// Why parseOptions stopped. Done lets parsing go on to the command word; the others end the
// program, and Error is the one that comes with a message.
enum class Stop { Done, Help, Version, Error };

// Parses options from args[pos] on; leaves pos at the first argument that is
// not an option (after a "--", past it).
Stop parseOptions(const std::vector<std::string>& args, std::size_t& pos, std::string& configPath,
                  std::string& message) {
  while (pos < args.size()) {
    const std::string& s = args[pos];
    // The size test lets "" and "-" through as ordinary arguments and also guards the read of s[1]
    // below.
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
    // Refuses what is left of "--" plus nothing usable: "---x" leaves "-x" and "-=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + s;
      return Stop::Error;
    }
    ++pos;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=" only, so "-config=a=b" gives the value "a=b". "-config=" gives an
    // empty value but still sets hasValue, so the next argument is not taken in its place.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "version") return Stop::Version;  // the value, if any, is ignored
    if (name == "config") {
      if (!hasValue) {
        if (pos >= args.size()) {
          message = "flag needs an argument: -config";
          return Stop::Error;
        }
        // Taken unseen: "-config -version" makes "-version" the path and prints no version. Moving
        // pos past it keeps the next round from parsing it as an option.
        value = args[pos++];
      }
      configPath = value;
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
                                   const std::string& defaultConfigPath, std::ostream& out,
                                   std::ostream& err) {
  ParsedCommandLine result;
  result.line.configPath = defaultConfigPath;

  // Returns true when parsing may go on. On false the output is written and exitStatus is set, so
  // the caller only has to return the result.
  auto parseAt = [&](std::size_t& pos) -> bool {
    std::string message;
    switch (parseOptions(args, pos, result.line.configPath, message)) {
      case Stop::Done:
        return true;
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
  if (!parseAt(pos)) return result;
  if (pos < args.size()) {
    result.line.command = lowerCommandWord(args[pos]);
    ++pos;
    // For "-config a service -config b" the first pass stops at position 2, the command moves it
    // to 3, and the second pass replaces "a" with "b". Without the second option "a" stays.
    if (result.line.command == "service" && !parseAt(pos)) return result;
  }
  return result;
}

}  // namespace vortlin
