// Process entry: everything happens in start_launcher, which never returns.
#include "shell/start_launcher.h"

int main() {
    talmor::start_launcher();
}
