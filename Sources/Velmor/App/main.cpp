/*
 * Program entry point that hands everything, exit code included, to VelmorApp::main.
 */
#include "App/VelmorApp.h"

int main(int argc, char **argv)
{
    return VelmorApp::main(argc, argv);
}
