// Keyvane: the server's entry point. Runs the start-up steps in order.
#include "server/env/env.h"

int main(int argc, char** argv) {
  keyvane::env::InitEnv(argc, argv);
  return 0;
}
