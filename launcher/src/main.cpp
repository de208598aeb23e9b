// Process entry: everything happens in start_launcher, which never returns.
#include "shell/startup.h"

int main() {
    talmor::start_launcher();
}
