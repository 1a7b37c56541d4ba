// Stands in for a model_setup.exe that dies of an access violation before it
// has done anything: the installer must report a failed preparation (2) for
// it, never pass the crash's status on or take it for success.
int wmain() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
