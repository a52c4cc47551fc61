// install prints what an administrator puts in place by hand: the copy to the
// install path, the sudoers rule and the drop-in of the miner's service. It
// writes nothing, so its only inputs are two environment variables and the
// path of the running program, and its only failure mode is a fallback.

#include "install.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "environment.h"
#include "text.h"

namespace sorrelkin {

namespace {

// Every path in the drop-in is the install path, wherever the program runs
// from: the service must reach the copy that the sudoers rule names.
constexpr std::string_view kDropinText =
    "# A drop-in for sorrelkin.service that wires in sorrelkin-helper, the\n"
    "# privileged helper SorrelKin uses for the MSR tweaks and the huge-page\n"
    "# reservation (README, \"The helper\"). The miner itself keeps running as\n"
    "# the sorrelkin user; the helper is reached through `sudo -n` before the\n"
    "# first network connection and holds nothing afterwards.\n"
    "#\n"
    "# Install (the service runs as the sorrelkin account, so the sudoers rule\n"
    "# names that account; `sorrelkin-helper install` prints the rule for the\n"
    "# user who runs it):\n"
    "#   sudo install -m 0755 sorrelkin-helper /usr/local/bin/sorrelkin-helper\n"
    "#   echo 'sorrelkin ALL=(root) NOPASSWD: /usr/local/bin/sorrelkin-helper' | sudo tee "
    "/etc/sudoers.d/sorrelkin-helper\n"
    "#   sudo chmod 0440 /etc/sudoers.d/sorrelkin-helper\n"
    "#   sudo mkdir -p /etc/systemd/system/sorrelkin.service.d\n"
    "#   sudo install -m 0644 sorrelkin-helper.conf "
    "/etc/systemd/system/sorrelkin.service.d/helper.conf\n"
    "#   sudo systemctl daemon-reload && sudo systemctl restart sorrelkin.service\n"
    "#\n"
    "# `sorrelkin service install --system` writes this file to that same\n"
    "# place by itself once the rule is there. `sorrelkin-helper install`\n"
    "# prints it as it is: every path in it is the install path,\n"
    "# /usr/local/bin/sorrelkin-helper, wherever the helper was run from.\n"
    "\n"
    "[Service]\n"
    "Environment=SORRELKIN_HELPER=/usr/local/bin/sorrelkin-helper\n"
    "\n"
    "# sudo has to raise privileges, which the base unit forbids; the bounding\n"
    "# set is what the helper may use once it is root. The MSR devices are\n"
    "# under /dev (PrivateDevices is already off for the GPUs); the huge-page\n"
    "# counters are under /sys, so the kernel tunables must be writable.\n"
    "NoNewPrivileges=false\n"
    "ProtectKernelTunables=false\n"
    "CapabilityBoundingSet=CAP_SYS_RAWIO CAP_SYS_ADMIN CAP_SETUID CAP_SETGID CAP_AUDIT_WRITE\n"
    "\n"
    "# The original MSR values live in a root-owned directory the miner cannot\n"
    "# touch, created before the miner starts (the + runs the command as root),\n"
    "# the only path under /run the service may write. /run is emptied at every\n"
    "# boot and systemd sets the sandbox up for the mkdir too, so the path is\n"
    "# marked optional (-): absent for the mkdir, there for the miner after it.\n"
    "# Without the dash the service never starts again after a reboot.\n"
    "ExecStartPre=+/bin/mkdir -p -m 0700 /run/sorrelkin-helper\n"
    "ReadWritePaths=-/run/sorrelkin-helper\n"
    "\n"
    "# The registers back to their boot values and the huge pages this run\n"
    "# added back to the kernel however the service ends: the miner's\n"
    "# supervisor does both itself at every exit and crash of the mining\n"
    "# process; these are the backstop for the supervisor's own death. Both\n"
    "# files under /run/sorrelkin-helper are the machine's, so these two name\n"
    "# no run of their own (--consumer): they give back what the runs that\n"
    "# have ended left behind, and leave what a miner still running on this\n"
    "# machine holds. Nothing another process holds is touched either way.\n"
    "ExecStopPost=+/usr/local/bin/sorrelkin-helper msr restore\n"
    "ExecStopPost=+/usr/local/bin/sorrelkin-helper hugepages release\n";

// The target of the link, or nothing when it cannot be read.
std::optional<std::string> read_link(const char* path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // A target that fills the buffer may have been cut short: try a larger one.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Two paths name the same place when their components agree: an empty
// component (from a doubled or a trailing "/") is no component.
bool same_path(std::string_view a, std::string_view b) {
  const auto components = [](std::string_view path) {
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (end > start) names.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    return names;
  };
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

// True for a name in the form of a sudoers alias: an upper-case letter,
// then only upper-case letters, digits and '_'. ALL has this form too.
bool has_sudoers_alias_form(std::string_view name) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return !name.empty() && is_upper(name.front()) &&
         std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return is_upper(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// True for a group of digits that sudoers reads as an octet of an IPv4
// address: 0 to 255, where only a two-digit group may begin with 0 ("00",
// "07"). A longer group with a leading 0 ("007", "099") is no octet, and
// neither is one above 255.
bool is_ipv4_octet(std::string_view group) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (group.empty() || group.size() > 3 || !std::all_of(group.begin(), group.end(), is_digit)) {
    return false;
  }
  if (group.size() < 3) return true;
  return group[0] == '1' ||
         (group[0] == '2' && (group[1] < '5' || (group[1] == '5' && group[2] <= '5')));
}

// True for a name that sudoers reads as an IPv4 address: exactly four octets
// joined by dots, with nothing before or after ("1.2.3.4", "01.02.03.04").
// sudoers takes it for a host, which cannot begin a rule, so the line is a
// syntax error. A near miss ("256.1.1.1", "001.2.3.4", "1.2.3", "1.2.3.4.5",
// "1.2.3.4$") is an ordinary word, which sudoers reads as one user.
bool is_ipv4_address(std::string_view name) {
  if (std::count(name.begin(), name.end(), '.') != 3) return false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    if (!is_ipv4_octet(name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// True for a name that sudoers reads as something other than one user where
// a rule begins: ALL (every account), an alias (a group of accounts, or none
// when undefined), a directive that begins with '@' (@include, @includedir),
// the keyword of another kind of line, Defaults alone or bound to a host
// ("Defaults@corp"), or a word that sudoers keeps for commands: the digest
// algorithms a command may be pinned with, and sudoedit. The first two give
// the program to someone other than the one user; the others make a line
// that sudo rejects.
bool is_sudoers_keyword_or_alias(std::string_view name) {
  constexpr std::string_view kKeywords[] = {
      "Defaults", "Host_Alias", "User_Alias", "Runas_Alias", "Cmnd_Alias", "Cmd_Alias",
      "sha224",   "sha256",     "sha384",     "sha512",      "sudoedit",
  };
  return has_sudoers_alias_form(name) || name.starts_with('@') ||
         name.starts_with("Defaults@") ||
         std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords);
}

// A name that sudoers reads as one account at the head of a rule: letters,
// digits, '.', '_', '-' and '@', not beginning with '-', and at most one '$'
// at the end (a machine account), and no keyword, alias or IPv4 address.
// Anything else would change what the printed rule means (a comma, a blank,
// a newline), end the quoted echo that carries it (a quote), or make a rule
// that sudo rejects (an empty name, an address), and a file in
// /etc/sudoers.d that sudo rejects can stop sudo from working at all.
bool is_usable_user_name(std::string_view name) {
  if (is_sudoers_keyword_or_alias(name) || is_ipv4_address(name)) return false;
  if (name.ends_with('$')) name.remove_suffix(1);
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == '@';
  });
}

// The first usable name of SUDO_USER and USER, else "USER": a placeholder
// for the administrator to replace, which sudoers would read as an alias.
std::string rule_user(const InstallInputs& inputs) {
  for (const std::optional<std::string>& value : {inputs.sudo_user, inputs.user}) {
    if (value && is_usable_user_name(*value)) return *value;
  }
  return "USER";
}

// Characters other than control characters that a POSIX shell reads as more
// than themselves somewhere in a word: the blank, quotes, expansions, globs,
// operators, comments, the home-directory tilde and history and brace
// expansion.
bool is_special_to_shell(unsigned char c) {
  constexpr std::string_view kSpecial = " \"'`$\\;&|<>()*?[]{}#~!^";
  return kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

// True when a character of the text is a control character.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_character_length(text.substr(i)) > 0) return true;
  }
  return false;
}

// The byte as a backslash and three octal digits: always three, so that a
// digit after it cannot join the escape.
std::string octal_escape(unsigned char c) {
  return {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
          static_cast<char>('0' + (c & 7))};
}

// The path as one word in $'...', where the shell turns backslash escapes
// into bytes: tab, line feed and carriage return by name, every other byte
// of a control character in octal, a quote and a backslash escaped. The
// printed line then holds nothing that ends it or that a terminal acts on,
// and the shell reads the word back as the path.
std::string escaped_shell_word(std::string_view path) {
  std::string word = "$'";
  while (!path.empty()) {
    const char c = path.front();
    const std::size_t control = control_character_length(path);
    if (c == '\t') {
      word += "\\t";
    } else if (c == '\n') {
      word += "\\n";
    } else if (c == '\r') {
      word += "\\r";
    } else if (control > 0) {
      for (const char byte : path.substr(0, control)) {
        word += octal_escape(static_cast<unsigned char>(byte));
      }
    } else {
      if (c == '\'' || c == '\\') word += '\\';
      word += c;
    }
    path.remove_prefix(std::max<std::size_t>(control, 1));
  }
  return word + "'";
}

// The path as one shell word: with escapes when it holds a control
// character; else as it is when no character in it is special, else in
// single quotes, a quote inside written as '\''.
std::string shell_word(std::string_view path) {
  if (has_control_character(path)) return escaped_shell_word(path);
  if (std::none_of(path.begin(), path.end(),
                   [](char c) { return is_special_to_shell(static_cast<unsigned char>(c)); })) {
    return std::string(path);
  }
  std::string word = "'";
  for (const char c : path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace

InstallInputs read_install_inputs() {
  return InstallInputs{
      .sudo_user = environment_variable("SUDO_USER"),
      .user = environment_variable("USER"),
      .running_path = read_link("/proc/self/exe"),
  };
}

std::string install_instructions(const InstallInputs& inputs) {
  const std::string user = rule_user(inputs);
  const std::string install_path = kInstallPath;
  const std::string running_path = inputs.running_path.value_or(install_path);

  std::string copy_line;
  if (!same_path(running_path, install_path)) {
    copy_line =
        "#      sudo install -m 0755 " + shell_word(lossy_utf8(running_path)) + " " + install_path + "\n";
  }
  const std::string sudoers_line = user + " ALL=(root) NOPASSWD: " + install_path;

  std::string text;
  text += "# sorrelkin-helper: nothing was written. Two things to put in place by hand.\n";
  text += "#\n";
  text += "# 1. Put the helper where the miner looks for it, and let " + user + " run it, and\n";
  text += "#    only it, without a password:\n";
  text += "#\n";
  text += copy_line;
  text += "#      echo '" + sudoers_line + "' | sudo tee /etc/sudoers.d/sorrelkin-helper\n";
  text += "#      sudo chmod 0440 /etc/sudoers.d/sorrelkin-helper\n";
  text += "#      sudo modprobe msr && echo msr | sudo tee /etc/modules-load.d/msr.conf\n";
  text += "#\n";
  text += "#    Check: sudo -n " + install_path + " status\n";
  text += "#\n";
  text += "#    The miner looks here first, and the copy of the helper beside its own\n";
  text += "#    binary is not what this sudoers line covers: sudo would refuse it.\n";
  text += "#\n";
  text += "# 2. For a miner run as a systemd service: the drop-in below, to\n";
  text += "#    /etc/systemd/system/sorrelkin.service.d/helper.conf, then\n";
  text += "#    systemctl daemon-reload.\n";
  text += "\n";
  text += kDropinText;
  return text;
}

}  // namespace sorrelkin
