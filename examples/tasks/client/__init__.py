"""待辦清單: a small example application for the Korvalin shell."""
