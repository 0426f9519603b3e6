// The host program: kvat_ctrl on the system it runs on.
int kvat_ctrl_main(int argc, char** argv);

int main(int argc, char** argv) { return kvat_ctrl_main(argc, argv); }
