"""青梧羅盤: the application's own code, started by the Korvalin shell."""
