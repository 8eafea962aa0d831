// The record editor: Form1 is the start-up object.
#include <memory>

#include "parvex2/form1.h"
#include "shared/forms/forms.h"

int main(int argc, char** argv) {
  return parvex::forms::RunProgram("parvex2", argc, argv,
                                   [] { return std::make_unique<parvex2::Form1>(); });
}
