// The table opener: Form1 is the start-up object.
#include <memory>

#include "parvex1/form1.h"
#include "shared/forms/forms.h"

int main(int argc, char** argv) {
  return parvex::forms::RunProgram("parvex1", argc, argv,
                                   [] { return std::make_unique<parvex1::Form1>(); });
}
