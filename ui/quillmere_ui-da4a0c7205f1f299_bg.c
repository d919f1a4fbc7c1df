// The page's WebAssembly module: turns a byte count into the short text the page shows beside files and
// in the progress line ("512 B", "1.5 MiB"). No C library: the text is written into a buffer of its own,
// which the page reads from the module's memory.

static char text[32];

__attribute__((export_name("text_buffer"))) char* text_buffer(void) {
    return text;
}

static int put_unsigned(char* out, unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

// Writes the text for `bytes` into the buffer and answers its length. Negative or non-finite counts
// read as 0; counts beyond the largest unit stay in that unit.
__attribute__((export_name("format_bytes"))) int format_bytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (!(bytes >= 0) || bytes > 1e30) bytes = 0;
    int unit = 0;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    int length = 0;
    if (unit == 0) {
        length = put_unsigned(text, (unsigned long long)bytes);
    } else {
        // One decimal, rounded; 1023.96 KiB shows as "1024.0 KiB" rather than jumping units.
        unsigned long long tenths = (unsigned long long)(bytes * 10 + 0.5);
        length = put_unsigned(text, tenths / 10);
        text[length++] = '.';
        text[length++] = (char)('0' + tenths % 10);
    }
    text[length++] = ' ';
    for (const char* u = units[unit]; *u != '\0'; ++u) text[length++] = *u;
    return length;
}
