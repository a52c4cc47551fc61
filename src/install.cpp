#include "install.h"

namespace sorrelkin {

InstallInputs read_install_inputs() { return {}; }

std::string install_instructions(const InstallInputs&) { return "install is not built yet\n"; }

}  // namespace sorrelkin
