// Does nothing and returns 0, as main does at its end.
int main() {}
