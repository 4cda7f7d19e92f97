# Prints the program of a guide page: its ```cpp blocks, joined, each preceded by a #line
# directive so that the compiler's messages name the page and its line.
#   awk -v page=docs/NAME.md -f extract-example.awk docs/NAME.md
/^```cpp/ { inside = 1; printf "#line %d \"%s\"\n", NR + 1, page; next }
/^```/ { inside = 0; next }
inside { print }
