#include "app/batch_run.h"

// Arguments are ignored: the program always works on its working directory.
int main() {
    return batch_run::run();
}
