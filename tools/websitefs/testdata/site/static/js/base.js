// fixture script
function base() { return 42; }
