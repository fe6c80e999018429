// The main of every test suite that builds no widgets.
#include "testing/test_main/run_tests.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return testing_support::runAllTestsInLoop(argc, argv);
}
