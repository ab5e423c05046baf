#include "cage/launcher.h"

int main(int argc, char** argv, char** envp) {
  quillmar::cage::Main(argc, argv, envp);
}
