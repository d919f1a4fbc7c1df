// The probe page's WebAssembly module.
__attribute__((export_name("add"))) int add(int a, int b) {
    return a + b;
}
