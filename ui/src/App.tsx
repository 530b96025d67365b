export function App() {
  return (
    <main>
      <h1>Lumiquart Tool</h1>
    </main>
  );
}
